// kolvo-host-password: reads or sets the access password of this user's host
// from the command line (the agent panel shows it, the settings window
// changes it; this is for a host without a desktop to look at).
//   kolvo-host-password show   prints the stored access password
//   kolvo-host-password set    asks for a new password twice without echo on
//                              a terminal, or reads the first line of stdin,
//                              and stores it (scrypt hash and the encrypted
//                              copy) through the settings lock
// It uses the same folders and store key (KOLVO_HOST_STORE_KEY) as the roles;
// a running service uses the new password at the next logon.

#include "common/global_const.h"
#include "common/my_encryption.h"
#include "host/records/host_opt.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

const char *const Name = "kolvo-host-password";
// Longer lines are refused rather than cut into a password nobody typed.
constexpr int MaxPasswordBytes = 1024;
// Exit codes: done; refused or failed; wrong command line.
constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

void say(const QString &text)
{
    std::fprintf(stderr, "%s: %s\n", Name, qPrintable(text));
}

// The terminal as it was before echo went off, put back on every way out,
// also by a signal (else the shell would stay without echo).
struct termios gSavedTerminal;
volatile sig_atomic_t gEchoOff = 0;

void restoreTerminal()
{
    if (gEchoOff) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
        gEchoOff = 0;
    }
}

void onSignal(int signal)
{
    restoreTerminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// One line of stdin without its line end; false at its end or past the bound.
bool readLine(QByteArray &line)
{
    line.clear();
    for (;;) {
        const int c = std::fgetc(stdin);
        if (c == EOF)
            return !line.isEmpty();
        if (c == '\n')
            return true;
        if (line.size() >= MaxPasswordBytes)
            return false;
        line.append(char(c));
    }
}

// Echo goes off before the prompt appears, so that nothing typed after the
// prompt can be shown or thrown away.
bool readHidden(const char *prompt, QByteArray &line)
{
    struct termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    gEchoOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    const bool ok = readLine(line);
    restoreTerminal();
    return ok;
}

// The new password: asked twice on a terminal, else the first line of stdin.
bool readNewPassword(QString &password)
{
    QByteArray first;
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) {
        if (!readLine(first) && first.size() >= MaxPasswordBytes) {
            say(QStringLiteral("the password is longer than %1 bytes").arg(MaxPasswordBytes));
            return false;
        }
        password = QString::fromUtf8(first);
        first.fill('\0');
        return true;
    }
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::signal(s, onSignal);
    QByteArray second;
    const bool read = readHidden("New access password: ", first) && readHidden("Repeat it: ", second);
    const bool same = read && first == second;
    password = QString::fromUtf8(first);
    first.fill('\0');
    second.fill('\0');
    if (!same) {
        say(read ? QStringLiteral("the two entries differ; nothing was changed")
                 : QStringLiteral("no password read; nothing was changed"));
        return false;
    }
    return true;
}

int show(const QString &file)
{
    THostOpt opt(file);
    switch (opt.loadFile()) {
    case TOptBase::TLoadResult::Missing:
        say(QStringLiteral("no password stored yet: \"%1\" does not exist (the service draws one at its first "
                           "start, or store your own with \"set\")")
                .arg(file));
        return ExitFailed;
    case TOptBase::TLoadResult::Unreadable:
        say(QStringLiteral("cannot show the password: %1").arg(opt.lastError()));
        return ExitFailed;
    case TOptBase::TLoadResult::Loaded:
        break;
    }
    const QString password = opt.fSecurity.agentPwd();
    if (password.isEmpty()) {
        say(QStringLiteral("no password stored in \"%1\" (or it was stored under another KOLVO_HOST_STORE_KEY)")
                .arg(file));
        return ExitFailed;
    }
    std::printf("%s\n", qPrintable(password));
    return ExitDone;
}

int set(const QString &file)
{
    QString password;
    if (!readNewPassword(password))
        return ExitFailed;
    if (password.isEmpty()) {
        say(QStringLiteral("the password is empty; nothing was changed"));
        return ExitFailed;
    }
    THostOpt opt(file);
    const bool saved = opt.update([&] {
        opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(password);
        opt.fSecurity.setAgentPwd(password);
        opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
    });
    password.fill(QLatin1Char('0'));
    if (!saved) {
        say(QStringLiteral("cannot store the password: %1").arg(opt.lastError()));
        return ExitFailed;
    }
    std::printf("password stored in %s\n", qPrintable(file));
    return ExitDone;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(GlobalConst::AppNameHost);
    {
        QByteArray key;
        QString error;
        if (!GlobalConst::storeKey(key, error)) {
            say(error);
            return ExitFailed;
        }
        TMyEncryption::initSimpleEncryption(TMyEncryption::Bytes(key.begin(), key.end()));
        key.fill('\0');
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString file = QDir(folder).filePath(THostOpt::OptionsFileName);
    const QString what = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (what == QLatin1String("show"))
        return show(file);
    if (what == QLatin1String("set"))
        return set(file);
    std::fprintf(stderr, "usage: %s show | set (asks on a terminal, else reads the first line of stdin)\n", Name);
    return ExitUsage;
}
