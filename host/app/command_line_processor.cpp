#include "host/app/command_line_processor.h"

#include "common/app_instance_thread.h"
#include "common/global_const.h"
#include "common/local_endpoint.h"
#include "common/my_encryption.h"
#include "common/report.h"
#include "common/version_class.h"
#include "host/global/global_host.h"
#include "host/host_module.h"
#include "platform/app_platform.h"
#include "platform/x11_connection.h"
#include "screen/host_work_module.h"
#include "screen/obj_c_utils.h"
#include "ui/fm_settings.h"
#include "ui/host_tray_module.h"
#include "ui/kolvo_resources.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QTranslator>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <memory>
#include <vector>

namespace {

const char *const TranslationPath = ":/i18n/kolvo/host_kolvo_en.qm";

enum class MarkerResult { Taken, Alive, Problem };

// Stops and joins the marker heartbeats before the application object goes,
// whatever way the start-up leaves.
class MarkerThreads
{
public:
    ~MarkerThreads()
    {
        for (auto it = fThreads.rbegin(); it != fThreads.rend(); ++it) {
            (*it)->requestInterruption();
            (*it)->wait();
        }
    }

    // Asks every marker to let go now; the destructor still joins them.
    void letGo()
    {
        for (auto &thread : fThreads)
            thread->requestInterruption();
    }

    MarkerResult take(const QString &name)
    {
        auto thread = std::make_unique<TAppInstanceThread>(name, TAppInstanceThread::MarkerValue);
        // The guard first: a live holder, or a start of this user's at the
        // same moment, keeps it. Only its holder tests and clears the blocks,
        // so no start takes the block that another has just made for a stale
        // one. (The global marker has no guard: one start of each user gets
        // this far, and it clears only this user's blocks.)
        if (!thread->claim())
            return MarkerResult::Alive;
        if (thread->isClaimedAlive(TAppInstanceThread::AliveTestMs))
            return MarkerResult::Alive;
        if (!TAppInstanceThread::killMutex(name))
            return MarkerResult::Problem;
        fThreads.push_back(std::move(thread));
        fThreads.back()->start();
        return MarkerResult::Taken;
    }

private:
    std::vector<std::unique_ptr<TAppInstanceThread>> fThreads;
};

int refuse(const char *text)
{
    const QString shown = QCoreApplication::translate("QObject", text);
    kolvo::reportToUser(shown);
    if (qEnvironmentVariableIsEmpty(TCommandLineProcessor::NoDialogsVariable))
        QMessageBox::critical(nullptr, QCoreApplication::translate("QObject", "Attention"), shown);
    return 0;
}

// Qt draws on X unless told to use another platform (tests run offscreen).
bool guiUsesX11()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    return platform.isEmpty() || platform == "xcb" || platform.startsWith("xcb:");
}

// Without an X display Qt's platform plugin would abort with a long message
// that names no cause; say which display failed and what to do instead.
// The connection that answered is handed back open: closing it before Qt has
// its own could leave the server without a client, and a server that resets
// then refuses the very connect that the check vouched for.
bool displayAnswers(std::unique_ptr<kolvo::platform::X11Connection> &checked)
{
    if (!guiUsesX11())
        return true;
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty()) {
        kolvo::reportToUser(QStringLiteral("no X display: DISPLAY is not set; start it from an X session, "
                                           "set DISPLAY to a running X server, or use run.sh, which starts one"));
        return false;
    }
    checked = kolvo::platform::X11Connection::open(name.constData());
    if (!checked) {
        kolvo::reportToUser(QStringLiteral("cannot open the X display \"%1\" named by DISPLAY; start that X server "
                                           "or set DISPLAY to one that runs (and XAUTHORITY to its key)")
                                .arg(QString::fromLocal8Bit(name)));
        return false;
    }
    return true;
}

void initOpenSsl()
{
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
}

} // namespace

TCommandLineProcessor::Role TCommandLineProcessor::chooseRole(const QStringList &arguments, QString *ipcId)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("open config"));
    const QCommandLineOption tray(QStringLiteral("tray"), QStringLiteral("tray icon"));
    const QCommandLineOption work(QStringLiteral("work"), QStringLiteral("Work connection"));
    const QCommandLineOption ipc(QStringLiteral("ipc"), QStringLiteral("IPC ID"), QStringLiteral("ipc"));
    parser.addOption(config);
    parser.addOption(tray);
    parser.addOption(work);
    parser.addOption(ipc);
    // Unknown words and a missing value do not stop the start.
    parser.parse(arguments);
    if (ipcId)
        *ipcId = parser.value(ipc);
    if (parser.isSet(config))
        return Role::Settings;
    if (parser.isSet(tray))
        return Role::Panel;
    if (!parser.isSet(work))
        return Role::Service;
    return Role::Worker;
}

int TCommandLineProcessor::mainProcess(int &argc, char **argv)
{
    initOpenSsl();

    {
        QByteArray key;
        QString error;
        if (!GlobalConst::storeKey(key, error)) {
            kolvo::reportToUser(error);
            return ExitCannotStart;
        }
        TMyEncryption::Bytes keyBytes(key.begin(), key.end());
        key.fill('\0');
        TMyEncryption::initSimpleEncryption(keyBytes);
        OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    }

    QCoreApplication::setApplicationName(GlobalConst::AppNameHost);
    qputenv("QT_SSL_USE_TEMPORARY_KEYCHAIN", "1");
    TVersion::current()->fKind = 1;
    TVersion::current()->fModule = 2;

    kolvoInitResources();
    QTranslator translator;
    (void)translator.load(QString::fromLatin1(TranslationPath));

    fArgumentList.clear();
    for (int i = 0; i < argc; ++i)
        fArgumentList.append(QString::fromLocal8Bit(argv[i]));
    QString ipcId;
    const Role role = chooseRole(fArgumentList, &ipcId);

    TGlobalHost::fIsAgent = true;
    if (role == Role::Settings)
        TGlobalHost::fIsConfig = true;

    std::unique_ptr<kolvo::platform::X11Connection> checkedDisplay;
    if (!displayAnswers(checkedDisplay))
        return ExitNoDisplay;

    // Every role meets the others through this folder: a role that cannot
    // have it would serve logons and no screen, or show a panel nobody feeds.
    {
        QString error;
        if (!TLocalEndpoint::ensureDirectory(&error)) {
            kolvo::reportToUser(QStringLiteral("cannot use a private folder for this user's local endpoints: %1; "
                                               "set XDG_RUNTIME_DIR to a folder of yours that only you can enter")
                                    .arg(error));
            return ExitCannotStart;
        }
    }

    QApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    QApplication app(argc, argv);
    // Qt holds its own connection now.
    checkedDisplay.reset();
    kolvo::platform::quitOnTerminationSignals(&app);
    // Declared after the application object: joined before it is destroyed.
    MarkerThreads markers;

    switch (role) {
    case Role::Settings: {
        switch (markers.take(TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Config))) {
        case MarkerResult::Alive:
            return 0;
        case MarkerResult::Problem:
            return refuse(QT_TRANSLATE_NOOP("QObject", "Unable to open. Mutex problem."));
        case MarkerResult::Taken:
            break;
        }
        QApplication::installTranslator(&translator);
        TfmSettings window;
        // The marker goes with the window, not when the process has wound
        // down: a "Settings" chosen right after OK or Cancel opens anew.
        QObject::connect(&window, &QDialog::finished, &app, [&markers] { markers.letGo(); });
        window.show();
        return app.exec();
    }
    case Role::Panel: {
        QApplication::installTranslator(&translator);
        app.setQuitOnLastWindowClosed(false);
        THostTrayModule module;
        module.fIpcId = ipcId;
        module.init();
        return app.exec();
    }
    case Role::Service: {
        switch (markers.take(TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent))) {
        case MarkerResult::Alive:
            return refuse(QT_TRANSLATE_NOOP("QObject", "Is already running."));
        case MarkerResult::Problem:
            return refuse(QT_TRANSLATE_NOOP("QObject", "Unable to open. Mutex problem."));
        case MarkerResult::Taken:
            break;
        }
        switch (markers.take(TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent))) {
        case MarkerResult::Alive:
            return refuse(QT_TRANSLATE_NOOP("QObject", "Host or Agent is already running."));
        case MarkerResult::Problem:
            return refuse(QT_TRANSLATE_NOOP("QObject", "Unable to open. Mutex problem."));
        case MarkerResult::Taken:
            break;
        }
        QApplication::installTranslator(&translator);
        THostModule module;
        if (!module.init())
            return ExitCannotStart;
        TObjCUtils::hideTaskbarIconMac();
        return app.exec();
    }
    case Role::Worker: {
        QApplication::installTranslator(&translator);
        THostWorkModule module;
        module.fIpcId = ipcId;
        module.init();
        return app.exec();
    }
    }
    return 0;
}
