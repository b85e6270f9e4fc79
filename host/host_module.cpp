#include "host/host_module.h"

#include "common/app_instance_thread.h"
#include "common/common_utils.h"
#include "common/descriptor_limit.h"
#include "common/global_const.h"
#include "common/ipc_channel.h"
#include "common/ipc_manager.h"
#include "common/my_message.h"
#include "common/my_openssl_rsa.h"
#include "common/opt_base.h"
#include "common/report.h"
#include "common/tcp_server.h"
#include "common/tick_count.h"
#include "host/global/global_host.h"
#include "host/records/host_opt.h"
#include "host/records/tray_link_codes.h"
#include "host/vouched_peers.h"
#include "relix/relix_settings_server.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <string>

namespace {

// A positive integer from the environment, or fallback.
qint64 positiveFromEnv(const char *name, qint64 fallback)
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

THostModule::THostModule(QObject *parent)
    : QObject(parent)
    , fIpcManager(std::make_unique<TIpcManager>())
{
    fSessionKeepAliveLimitMs = positiveFromEnv(SessionExpiryVariable, SessionKeepAliveLimitMs);
    fSessionExpireCheckMs = int(qMin<qint64>(positiveFromEnv(SessionCheckVariable, SessionExpireCheckMs),
                                             SessionExpireCheckMs));
    fCheckIpClearMs = int(qMin<qint64>(positiveFromEnv(CheckIpClearVariable, CheckIpClearMs), INT_MAX));
    fOpeningDeadlineMs = int(qMin<qint64>(positiveFromEnv(OpeningDeadlineVariable, OpeningDeadlineMs), OpeningDeadlineMs));
}

THostModule::~THostModule()
{
    // First: the ID-server threads end here, on the main thread, while the
    // settings channels that may be waiting in a stop are still there.
    TGlobalHost::fRelixManager.shutdown();
    if (fTrayLauncher) {
        fTrayLauncher->requestInterruption();
        fTrayLauncher->wait();
        delete fTrayLauncher;
        fTrayLauncher = nullptr;
    }
    fRelixSettingsServer.reset();
    fCheckIpClearTimer.stop();
    fSessionExpireTimer.stop();
    // Ends the channels while the manager can still take them off its list.
    if (fIpcManager)
        fIpcManager->closeAllChannelsAndWait();
    fIpcManager.reset();
}

bool THostModule::init()
{
    // Every served connection costs descriptors; the hard limit is what the
    // system allows this process, so use it.
    if (!TDescriptorLimit::raiseSoftLimit())
        kolvo::reportToUser(QStringLiteral("cannot raise the open-file limit"));
    TGlobalHost::initConfigPath();

    fRelixSettingsServer = std::make_unique<TRelixSettingsServer>(nullptr, TGlobalHost::fRelixManager,
                                                                   TGlobalHost::fSessionManager);

    fCheckIpClearTimer.setInterval(fCheckIpClearMs);
    connect(&fCheckIpClearTimer, &QTimer::timeout, this, [] { TGlobalHost::fRelixManager.clearCheckIp(); });
    fCheckIpClearTimer.start();

    fSessionExpireTimer.setInterval(fSessionExpireCheckMs);
    connect(&fSessionExpireTimer, &QTimer::timeout, this, &THostModule::sessionExpireTimerHandler);
    fSessionExpireTimer.start();

    THostOpt opt;
    if (opt.loadFile() == TOptBase::TLoadResult::Unreadable) {
        // Never overwritten: the user may still need what it holds.
        if (!TOptBase::moveAside(opt.fFileName))
            kolvo::reportToUser(QStringLiteral("cannot move the unreadable settings file %1 aside").arg(opt.fFileName));
    }
    if (TGlobalHost::fIsAgent && !opt.fRelixSettings.fUseRelix) {
        const bool saved = opt.update([&opt] {
            if (opt.fRelixSettings.fUseRelix)
                return;
            opt.fRelixSettings.fRelixId = TCommonUtils::generateRelix(QString());
            opt.fRelixSettings.fUseRelix = true;
            if (opt.fSecurity.fPwdHash.isEmpty()) {
                QString password = TCommonUtils::generateNewPassword(false);
                opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(password);
                opt.fSecurity.setAgentPwd(password);
                opt.fSecurity.setAuthKindActive(1, true);
                password.fill(QLatin1Char('0'));
            }
        });
        if (!saved) {
            const QString reason = opt.lastError();
            // What stands in the file is what this service can serve with:
            // its change above is dropped, the ID-server link stays off.
            const bool stored = opt.loadFile() == TOptBase::TLoadResult::Loaded;
            const bool servable = stored && !opt.fSecurity.fPwdHash.isEmpty() &&
                                  TMyOpenSSLRSA::checkCertificateAndPrivateKey(
                                      opt.fCertificate.fCertificate.toStdString(),
                                      opt.fCertificate.fPrivateKey.toStdString());
            if (!servable) {
                // Without a stored password and certificate every logon
                // would fail; a service that cannot keep them must not
                // look started.
                kolvo::reportToUser(QStringLiteral("the first start cannot store its settings: %1").arg(reason));
                return false;
            }
            kolvo::reportToUser(QStringLiteral("cannot store the settings, so the ID-server link stays off; serving "
                                               "with the stored password and certificate: %1")
                                    .arg(reason));
        }
    }

    TGlobalHost::fRelixManager.setSettings(opt.fRelixSettings);
    if (opt.fRelixSettings.fUseRelix)
        TGlobalHost::fRelixManager.startIdConnection();

    initTcpServers();
    // A relayed Viewer's socket is served in the relay thread that hands it
    // over, exactly like a direct one in its connection thread.
    connect(&TGlobalHost::fRelixManager, &TRelixManager::processConnection, this,
            &THostModule::processTcpServerHandler, Qt::DirectConnection);
    initIPC();
    if (!checkCertificate())
        return false;
    startTrayModule();
    return true;
}

void THostModule::initTcpServers()
{
    THostOpt opt;
    opt.load();
    auto *server = new TTcpServer(this);
    fTcpServers.append(server);
    const quint16 port = quint16(opt.fGeneral.fPort & 0xFFFF);
    if (!server->listen(QHostAddress::Any, port))
        kolvo::reportToUser(QStringLiteral("cannot listen on port %1: %2").arg(port).arg(server->errorString()));
    connect(server, &TTcpServer::process, this, &THostModule::processTcpServerHandler, Qt::DirectConnection);
    server->setVouched([](const QString &address) {
        return vouchedPeers().vouchedFor(address, TTickCount::getTickCount());
    });
}

void THostModule::initIPC()
{
    fIpcManager->routeMessages(true, this, &THostModule::processXmlMsgTray);
    fRelixSettingsServer->fIpcName = TAppInstanceThread::correctMutexName(
        TAppInstanceThread::Ipc_Kolvo_User_Agent + TAppInstanceThread::getCurrentUserName());
    // A failure is reported on stderr by the endpoint itself.
    fRelixSettingsServer->startListen();
}

bool THostModule::checkCertificate()
{
    THostOpt opt;
    opt.load();
    if (TMyOpenSSLRSA::checkCertificateAndPrivateKey(opt.fCertificate.fCertificate.toStdString(),
                                                     opt.fCertificate.fPrivateKey.toStdString()))
        return true;
    std::string certificate;
    std::string privateKey;
    const std::string name = GlobalConst::ProductName.toUtf8().toStdString();
    if (!TMyOpenSSLRSA::generateCertificate(certificate, privateKey, name, name)) {
        kolvo::reportToUser(QStringLiteral("cannot make the host's certificate"));
        return false;
    }
    const bool saved = opt.update([&] {
        if (TMyOpenSSLRSA::checkCertificateAndPrivateKey(opt.fCertificate.fCertificate.toStdString(),
                                                         opt.fCertificate.fPrivateKey.toStdString()))
            return; // another process stored a valid pair meanwhile
        opt.fCertificate.fCertificate = QByteArray::fromStdString(certificate);
        opt.fCertificate.fPrivateKey = QByteArray::fromStdString(privateKey);
    });
    std::fill(privateKey.begin(), privateKey.end(), '\0');
    if (!saved)
        kolvo::reportToUser(QStringLiteral("cannot store the host's certificate: %1").arg(opt.lastError()));
    return saved;
}

void THostModule::startTrayModule()
{
    // The panel is forked from the event loop's first turn, not before it:
    // entering the loop, Qt may reach for the desktop bus, and where none is
    // named it waits on a pipe from a helper process until that pipe's last
    // writer has gone. A panel forked meanwhile inherits the writing end and
    // holds it for its whole life, so the wait -- and this thread, which
    // accepts every settings and Viewer connection -- would last as long.
    QTimer::singleShot(0, this, [this] {
        fTrayLauncher = QThread::create([this] { runTrayLauncher(); });
        fTrayLauncher->start();
    });
}

void THostModule::runTrayLauncher()
{
    QThread *self = QThread::currentThread();
    const QString id = QString::number(QRandomGenerator::system()->generate64());
    QProcess panel;
    panel.setProcessChannelMode(QProcess::ForwardedChannels);
    panel.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("-tray"), QStringLiteral("-ipc"), id});
    if (!panel.waitForStarted(TrayStartWaitMs)) {
        kolvo::reportToUser(QStringLiteral("cannot start the agent panel: %1").arg(panel.errorString()));
        return;
    }
    for (int slept = 0; slept < TrayLinkDelayMs && !self->isInterruptionRequested(); slept += 50)
        QThread::msleep(50);

    TIpcChannel *channel = linkTray(TAppInstanceThread::processEndpointName(id));

    while (!self->isInterruptionRequested()) {
        if (panel.waitForFinished(TrayPollMs) || panel.state() == QProcess::NotRunning)
            break;
    }
    if (panel.state() != QProcess::NotRunning) {
        // The service is stopping: the panel goes with it.
        panel.terminate();
        if (!panel.waitForFinished(TrayStopWaitMs)) {
            panel.kill();
            panel.waitForFinished(TrayStopWaitMs);
        }
    }
    if (channel) {
        channel->myTerminate();
        channel->wait();
        delete channel;
    }
}

TIpcChannel *THostModule::linkTray(const QString &aEndpoint)
{
    auto *channel = new TIpcChannel(0, aEndpoint, nullptr);
    if (!fIpcManager->attachChannel(channel, false))
        return nullptr;
    channel->start(QThread::InheritPriority);
    return channel;
}

void THostModule::sessionExpireTimerHandler()
{
    TGlobalHost::fSessionManager.expireSessions(TTickCount::getTickCount(), fSessionKeepAliveLimitMs);
}

void THostModule::processXmlMsgTray(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData)
{
    TMyMessage msg;
    switch (aMsgCode) {
    case TTrayLink::Title:
        msg.unSerialize(aMsgData);
        msg.string_param += QStringLiteral(" xxx!");
        aChannel.sendMsg(&msg);
        break;
    case TTrayLink::Quit: {
        TMyMessage quit;
        quit.code = TTrayLink::Quit;
        fIpcManager->sendMsg(&quit);
        QMetaObject::invokeMethod(
            qApp, [] { QTimer::singleShot(QuitDelayMs, qApp, &QCoreApplication::quit); }, Qt::QueuedConnection);
        break;
    }
    case TTrayLink::DeleteSession:
        msg.unSerialize(aMsgData);
        TGlobalHost::fSessionManager.deleteSession(msg.string_param, false);
        break;
    case TTrayLink::CloseSessionMode:
        msg.unSerialize(aMsgData);
        TGlobalHost::fSessionManager.closeSessionMode(msg.string_param);
        break;
    default:
        break;
    }
}
