// The run command as a user meets it, with a built executable and nothing
// installed or built: what it prints once the service listens, a second run
// that is refused while the first keeps serving, a stop by SIGTERM that
// leaves no process, marker or socket behind, and a port that another
// program holds or that the service may not bind.

#include "common/app_instance_thread.h"
#include "common/global_const.h"
#include "common/local_endpoint.h"
#include "common/my_encryption.h"
#include "host/records/host_opt.h"
#include "process_tree.h"
#include "test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kolvo::test::IsolatedEnv;
using kolvo::test::waitFor;

namespace {

// Generous: a sanitizer build starts slowly on a loaded machine.
constexpr int BlockMs = 90000;
constexpr int RefusalMs = 30000;
constexpr int StopMs = 30000;

// One run of the script; ended (with everything it started) in teardown.
class RunScript
{
public:
    // aWrapper: a program (with its arguments) that starts bash in its place.
    explicit RunScript(const QProcessEnvironment &env, const QStringList &aWrapper = {})
    {
        fProcess.setProcessEnvironment(env);
        const QStringList command = aWrapper + QStringList{QStringLiteral("bash"), QStringLiteral(KOLVO_RUN_SCRIPT)};
        fProcess.start(command.first(), command.mid(1));
    }
    ~RunScript()
    {
        if (fProcess.state() != QProcess::NotRunning) {
            fProcess.kill();
            fProcess.waitForFinished(5000);
        }
    }
    QString out()
    {
        fOut += fProcess.readAllStandardOutput();
        return QString::fromUtf8(fOut);
    }
    QString err()
    {
        fErr += fProcess.readAllStandardError();
        return QString::fromUtf8(fErr);
    }
    bool waitForOut(const QString &text, int ms)
    {
        return waitFor(
            [&] {
                fProcess.waitForReadyRead(10);
                return out().contains(text) || fProcess.state() == QProcess::NotRunning;
            },
            ms) &&
               out().contains(text);
    }
    bool waitForExit(int ms)
    {
        const bool done = fProcess.waitForFinished(ms);
        out();
        err();
        return done;
    }
    void terminate() { fProcess.terminate(); }
    bool running() const { return fProcess.state() != QProcess::NotRunning; }
    int exitCode() const { return fProcess.exitCode(); }

private:
    QProcess fProcess;
    QByteArray fOut;
    QByteArray fErr;
};

// Whatever the scripts started and left to this process (a child subreaper)
// is ended and reaped, also when a check failed half-way.
struct OrphanReaper
{
    ~OrphanReaper()
    {
        for (const auto &child : kolvo::test::childProcesses(::getpid())) {
            if (child.arguments.value(0).contains(QStringLiteral("bash")) &&
                child.arguments.contains(QStringLiteral(KOLVO_RUN_SCRIPT)))
                continue; // still owned by its QProcess
            ::kill(pid_t(child.pid), SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

bool canConnect(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(2000);
}

// The run's display is gone: nothing serves its number, or an X server that
// is not this test's has taken the number since (Xvfb draws the lowest free
// one, so the tests beside this one soon take it again). Never a socket left
// that no live server's lock file claims.
bool displayGone(const QString &number)
{
    if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X") + number))
        return true;
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
    if (!lock.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 owner = QString::fromLatin1(lock.readAll()).trimmed().toLongLong(&ok);
    if (!ok || owner <= 0 || !kolvo::test::processAlive(owner))
        return false;
    for (const auto &child : kolvo::test::childProcesses(::getpid()))
        if (child.pid == owner)
            return false;
    return true;
}

QStringList socketsIn(const QString &folder)
{
    QStringList found;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : entries) {
        struct stat st;
        if (::lstat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) == 0 && S_ISSOCK(st.st_mode))
            found << info.fileName();
    }
    return found;
}

QString storedPassword(const QString &file)
{
    QByteArray key;
    QString error;
    if (!GlobalConst::storeKey(key, error))
        return {};
    TMyEncryption::initSimpleEncryption(TMyEncryption::Bytes(key.begin(), key.end()));
    THostOpt opt(file);
    opt.load();
    return opt.fSecurity.agentPwd();
}

// What a run that cannot listen said: the service's own line about the port
// and run.sh's lines.
struct Refusal
{
    QString service;
    QStringList own;
    QString out;
};

// Runs the script (through aWrapper, when given) with the service set to a
// port it cannot listen on, and checks what every such run does: it gives up
// at once with exit 1, and the service, its panel and the display go with it.
Refusal runOnAPortThatFails(quint16 port, const QStringList &aWrapper = {})
{
    constexpr int GivesUpMs = 30000;
    Refusal refusal;
    IsolatedEnv env;
    env.applyToThisProcess();
    {
        QDir().mkpath(env.settingsDir());
        THostOpt opt(env.settingsDir() + QStringLiteral("/host_settings.xml"));
        opt.fGeneral.fPort = port;
        EXPECT_TRUE(opt.save(true));
    }
    QProcessEnvironment e = env.environment();
    for (const char *name : {"DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM", "KOLVO_HOST_NO_DIALOGS"})
        e.remove(QString::fromLatin1(name));
    e.insert(QStringLiteral("KOLVO_HOST_NO_BUILD"), QStringLiteral("1"));
    e.insert(QStringLiteral("KOLVO_HOST_EXE"), kolvo::test::hostExecutable());

    QElapsedTimer clock;
    clock.start();
    {
        RunScript run(e, aWrapper);
        const bool exited = run.waitForExit(GivesUpMs);
        EXPECT_TRUE(exited) << run.out().toStdString() << run.err().toStdString();
        if (exited) {
            EXPECT_EQ(run.exitCode(), 1);
        }
        const QStringList lines = run.err().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList service =
            lines.filter(QStringLiteral("kolvo-host: cannot listen on port %1").arg(port));
        refusal.service = service.value(0);
        refusal.own = lines.filter(QRegularExpression(QStringLiteral("^run\\.sh: ")));
        refusal.out = run.out();
        EXPECT_EQ(service.size(), 1) << run.err().toStdString();
        EXPECT_EQ(refusal.own.size(), 1) << run.err().toStdString();
        EXPECT_FALSE(refusal.out.contains(QStringLiteral("Kolvo Host is running"))) << refusal.out.toStdString();
    }
    EXPECT_LT(clock.elapsed(), GivesUpMs);
    EXPECT_TRUE(waitFor([] { return kolvo::test::childProcesses(::getpid()).empty(); }, StopMs));
    for (const auto &child : kolvo::test::childProcesses(::getpid()))
        ADD_FAILURE() << "left running: " << child.arguments.join(' ').toStdString();
    return refusal;
}

} // namespace

TEST(RunCommand, PrintsWhatAUserNeedsRefusesASecondRunAndStopsWithoutTraces)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    OrphanReaper reaper;
    IsolatedEnv env;
    env.applyToThisProcess();
    const quint16 port = kolvo::test::freePort();
    const QString settings = env.settingsDir() + QStringLiteral("/host_settings.xml");
    {
        QDir().mkpath(env.settingsDir());
        THostOpt opt(settings);
        opt.fGeneral.fPort = port;
        ASSERT_TRUE(opt.save(true));
    }
    // As a plain login shell would have it: no display, no platform choice,
    // no switch against boxes, no runtime folder (the roles then meet in
    // the home folder); run.sh must see to all of them itself.
    QProcessEnvironment e = env.environment();
    for (const char *name : {"DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
                             "KOLVO_HOST_NO_DIALOGS", "XDG_RUNTIME_DIR"})
        e.remove(QString::fromLatin1(name));
    e.insert(QStringLiteral("KOLVO_HOST_NO_BUILD"), QStringLiteral("1"));
    e.insert(QStringLiteral("KOLVO_HOST_EXE"), kolvo::test::hostExecutable());

    auto first = std::make_unique<RunScript>(e);
    ASSERT_TRUE(first->waitForOut(QStringLiteral("Ctrl+C"), BlockMs)) << first->out().toStdString()
                                                                       << first->err().toStdString();
    const QString block = first->out();
    EXPECT_TRUE(block.contains(QStringLiteral("port %1, all network interfaces").arg(port))) << block.toStdString();
    THostOpt stored(settings);
    stored.load();
    ASSERT_FALSE(stored.fRelixSettings.fRelixId.isEmpty());
    EXPECT_TRUE(block.contains(QStringLiteral("Relix ID:      ") + stored.fRelixSettings.fRelixId)) << block.toStdString();
    const QRegularExpressionMatch display = QRegularExpression(QStringLiteral("Display: +:(\\d+)")).match(block);
    ASSERT_TRUE(display.hasMatch()) << block.toStdString();
    EXPECT_TRUE(block.contains(QStringLiteral("kolvo-host-password show"))) << block.toStdString();
    const QString password = storedPassword(settings);
    ASSERT_FALSE(password.isEmpty());
    // A short password of digits may well occur inside the ID or the port:
    // only the password as a word of its own would be the password shown.
    EXPECT_FALSE(block.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(password))))) << block.toStdString();
    EXPECT_TRUE(canConnect(port));

    // A second run meets the first one's marker: one line saying so, exit 1,
    // its own display gone, and the first one untouched.
    QElapsedTimer clock;
    clock.start();
    {
        RunScript second(e);
        ASSERT_TRUE(second.waitForExit(RefusalMs)) << second.err().toStdString();
        EXPECT_EQ(second.exitCode(), 1);
        EXPECT_TRUE(second.err().contains(QStringLiteral("run.sh: the service did not start: Is already running.")))
            << second.err().toStdString();
        EXPECT_FALSE(second.out().contains(QStringLiteral("Kolvo Host is running"))) << second.out().toStdString();
    }
    EXPECT_LT(clock.elapsed(), RefusalMs);
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(canConnect(port));

    first->terminate();
    ASSERT_TRUE(first->waitForExit(StopMs)) << first->err().toStdString();
    EXPECT_EQ(first->exitCode(), 0) << first->err().toStdString();
    // Nothing but what a user must see: no Qt note about the runtime folder,
    // no debug lines of the ID-server link (it tried closed ports all along)
    // or of the screen.
    for (const char *noise : {"Sanitizer", "XDG_RUNTIME_DIR", "kolvo.relix", "kolvo.screen"})
        EXPECT_FALSE(first->err().contains(QLatin1String(noise))) << first->err().toStdString();
    first.reset();

    // Nothing of either run is left: no process, no marker, no socket, no
    // display, no work folder.
    EXPECT_TRUE(waitFor([] { return kolvo::test::childProcesses(::getpid()).empty(); }, StopMs));
    for (const auto &child : kolvo::test::childProcesses(::getpid()))
        ADD_FAILURE() << "left running: " << child.arguments.join(' ').toStdString();
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(
        TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent)));
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent));
    const QString endpoints = env.home() + QLatin1Char('/') + QLatin1String(TLocalEndpoint::HomeSubfolder);
    ASSERT_TRUE(QFileInfo(endpoints).isDir());
    EXPECT_TRUE(socketsIn(endpoints).isEmpty()) << socketsIn(endpoints).join(' ').toStdString();
    EXPECT_TRUE(displayGone(display.captured(1))) << "display :" << display.captured(1).toStdString();
    EXPECT_TRUE(QDir(env.tempDir()).entryList({QStringLiteral("kolvo-run.*")}, QDir::AllEntries).isEmpty());
}

// A port that another program holds: the service says it cannot listen and
// runs on; run.sh names the holder in one line of its own, stops the service
// and exits 1 instead of waiting for a listener that never comes.
TEST(RunCommand, ATakenPortIsNamedAndTheServiceStopped)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    OrphanReaper reaper;
    // Held by this test process, on every address, as a server would.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const quint16 port = ntohs(address.sin_port);

    const Refusal refusal = runOnAPortThatFails(port);
    ::close(holder);
    ASSERT_EQ(refusal.own.size(), 1);
    const QString own = refusal.own.first();
    EXPECT_TRUE(own.contains(QStringLiteral("port %1 is taken").arg(port))) << own.toStdString();
    EXPECT_TRUE(own.contains(QStringLiteral("(pid %1)").arg(::getpid()))) << own.toStdString();
}

// A port the service may not listen on for another reason than its use (one
// below the unprivileged range, for a user without the right to bind it):
// run.sh gives the service's reason, not a holder, and still stops the
// service and exits 1.
TEST(RunCommand, APortRefusedForAnotherReasonGivesTheServicesReason)
{
    constexpr quint16 ProtectedPort = 1;
    QFile start(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    ASSERT_TRUE(start.open(QIODevice::ReadOnly));
    if (start.readAll().trimmed().toInt() <= ProtectedPort)
        GTEST_SKIP() << "every user may bind every port on this machine";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    OrphanReaper reaper;
    // Root runs the script without the capability to bind such ports.
    QStringList wrapper;
    if (::geteuid() == 0)
        wrapper = QStringList{QStringLiteral("setpriv"), QStringLiteral("--bounding-set"),
                              QStringLiteral("-net_bind_service")};

    const Refusal refusal = runOnAPortThatFails(ProtectedPort, wrapper);
    const QString prefix = QStringLiteral("kolvo-host: cannot listen on port %1: ").arg(ProtectedPort);
    ASSERT_TRUE(refusal.service.startsWith(prefix)) << refusal.service.toStdString();
    const QString reason = refusal.service.mid(prefix.size());
    ASSERT_FALSE(reason.isEmpty());
    EXPECT_FALSE(reason.contains(QStringLiteral("in use"))) << reason.toStdString();
    ASSERT_EQ(refusal.own.size(), 1);
    const QString own = refusal.own.first();
    EXPECT_EQ(own, QStringLiteral("run.sh: cannot listen on port %1: %2; stopping the service")
                       .arg(ProtectedPort)
                       .arg(reason))
        << own.toStdString();
    EXPECT_FALSE(own.contains(QStringLiteral("taken"))) << own.toStdString();
}
