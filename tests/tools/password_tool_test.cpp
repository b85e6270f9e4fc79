// The password tool stores a password that it, and every role, reads back
// from the same per-user settings file; it says why when it cannot, and on a
// terminal it asks twice without echoing what is typed.

#include "test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

using kolvo::test::IsolatedEnv;

namespace {

constexpr int ToolMs = 30000;

struct ToolRun
{
    int code = -1;
    QString out;
    QString err;
};

ToolRun run(const IsolatedEnv &env, const QStringList &args, const QByteArray &input)
{
    QProcess p;
    p.setProcessEnvironment(env.environment());
    p.start(QStringLiteral(KOLVO_PASSWORD_TOOL), args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(ToolMs))
        p.kill();
    p.waitForFinished(ToolMs);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
            QString::fromUtf8(p.readAllStandardError()).trimmed()};
}

QString run(const IsolatedEnv &env, const QStringList &args, const QByteArray &input, int *code)
{
    const ToolRun r = run(env, args, input);
    *code = r.code;
    return r.out;
}

QString settingsFile(const IsolatedEnv &env)
{
    return env.settingsDir() + QStringLiteral("/host_settings.xml");
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The tool on a pseudo-terminal: answers each prompt with the next line and
// gives back everything the terminal showed, and the exit code.
ToolRun runOnTerminal(const IsolatedEnv &env, const QList<QByteArray> &answers)
{
    ToolRun r;
    QList<QByteArray> environment;
    const QProcessEnvironment e = env.environment();
    for (const QString &key : e.keys())
        environment.append((key + QLatin1Char('=') + e.value(key)).toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    QByteArray program(KOLVO_PASSWORD_TOOL);
    QByteArray set("set");
    char *argv[] = {program.data(), set.data(), nullptr};

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return r;
    if (pid == 0) {
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    QByteArray shown;
    int answered = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ToolMs) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break; // the tool ended and the terminal closed
            shown.append(buf, int(n));
        }
        // A prompt ends in ": " with nothing after it yet.
        if (answered < answers.size() && shown.endsWith(": ")) {
            const QByteArray line = answers.at(answered++) + "\n";
            if (::write(master, line.constData(), size_t(line.size())) != line.size())
                break;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = QString::fromUtf8(shown);
    return r;
}

} // namespace

TEST(PasswordTool, SetThenShow)
{
    IsolatedEnv env;
    int code = -1;
    run(env, {QStringLiteral("show")}, {}, &code);
    EXPECT_NE(code, 0);
    run(env, {QStringLiteral("set")}, "blue harbor 9\n", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run(env, {QStringLiteral("show")}, {}, &code), QStringLiteral("blue harbor 9"));
    EXPECT_EQ(code, 0);
}

// What cannot be done is said with the path and the reason, and what stands
// in the settings folder stays as it was.
TEST(PasswordTool, FailuresSayWhyAndChangeNothing)
{
    struct Case
    {
        const char *name;
        QString command;
        std::function<QString(const IsolatedEnv &)> prepare; // the path that must not change
        QStringList said;
    };
    const auto garbage = [](const IsolatedEnv &env) {
        QDir().mkpath(env.settingsDir());
        QFile f(settingsFile(env));
        f.open(QIODevice::WriteOnly);
        f.write("<host_settings><host_general>");
        return settingsFile(env);
    };
    const auto folderIsAFile = [](const IsolatedEnv &env) {
        QFile f(env.settingsDir());
        f.open(QIODevice::WriteOnly);
        f.write("a file\n");
        return env.settingsDir();
    };
    const Case cases[] = {
        {"show unreadable", QStringLiteral("show"), garbage,
         {QStringLiteral("cannot show the password"), QStringLiteral("not a readable settings record")}},
        {"set over unreadable", QStringLiteral("set"), garbage,
         {QStringLiteral("cannot store the password"), QStringLiteral("cannot be read; it is kept as it is")}},
        {"set without a folder", QStringLiteral("set"), folderIsAFile,
         {QStringLiteral("cannot store the password"), QStringLiteral("Not a directory")}},
        {"show without a folder", QStringLiteral("show"), folderIsAFile, {QStringLiteral("no password stored yet")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedEnv env;
        const QString kept = c.prepare(env);
        const QByteArray before = readAll(kept);
        const ToolRun r = run(env, {c.command}, "blue harbor 9\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("kolvo-host-password: "))) << r.err.toStdString();
        EXPECT_EQ(r.err.count(QLatin1Char('\n')), 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(env.settingsDir())) << r.err.toStdString();
        for (const QString &words : c.said)
            EXPECT_TRUE(r.err.contains(words)) << r.err.toStdString();
        EXPECT_EQ(readAll(kept), before);
        EXPECT_EQ(QDir(env.settingsDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
                  QFileInfo(settingsFile(env)).exists() ? 1 : 0);
    }
}

// On a terminal the password is asked for twice and never shown; two
// different entries store nothing.
TEST(PasswordTool, TerminalAsksTwiceWithoutEcho)
{
    struct Case
    {
        QList<QByteArray> answers;
        int code;
        QString stored; // what show reads afterwards
    };
    const Case cases[] = {
        {{"quiet harbor 7", "quiet harbor 7"}, 0, QStringLiteral("quiet harbor 7")},
        {{"quiet harbor 7", "quiet harbour 7"}, 1, QStringLiteral("blue harbor 9")},
    };
    for (const Case &c : cases) {
        IsolatedEnv env;
        ASSERT_EQ(run(env, {QStringLiteral("set")}, "blue harbor 9\n").code, 0);
        const ToolRun r = runOnTerminal(env, c.answers);
        SCOPED_TRACE(r.out.toStdString());
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.out.contains(QStringLiteral("New access password: ")));
        EXPECT_TRUE(r.out.contains(QStringLiteral("Repeat it: ")));
        EXPECT_FALSE(r.out.contains(QStringLiteral("harbo"))); // nothing typed was echoed
        const ToolRun shown = run(env, {QStringLiteral("show")}, {});
        EXPECT_EQ(shown.out, c.stored);
    }
}
