#include "relix/relix_ctrl_thread.h"

#include "common/global_const.h"
#include "common/hash_utils.h"
#include "common/my_message.h"
#include "common/tick_count.h"
#include "host/records/host_opt.h"
#include "relix/relix_log.h"
#include "relix/relix_manager.h"
#include "relix/relix_wire.h"

TRelixCtrlThread::TRelixCtrlThread(TRelixManager &aManager)
    : TRelixLinkThread(nullptr)
    , fManager(aManager)
{
}

TRelixCtrlThread::~TRelixCtrlThread()
{
    stopConnection();
    wait();
}

bool TRelixCtrlThread::connectAttempt(int aAttempt)
{
    const int port = fUseDefaultServer && aAttempt % 2 == 0 ? relix::fallbackPort() : fPort;
    qCDebug(lcRelix).noquote() << QStringLiteral("ID server attempt %1: %2:%3").arg(aAttempt).arg(fHost).arg(port);
    return connectSocket(fHost, port, relix::CtrlConnectWaitMs, relix::AttemptDelayMs);
}

void TRelixCtrlThread::run()
{
    if (fStartDelayMs > 0 && !relix::sleepUnlessInterrupted(this, fStartDelayMs))
        return;

    THostOpt opt;
    opt.load();
    const QString relixId = opt.fRelixSettings.fRelixId;
    if (relixId.isEmpty()) {
        fNoRelixId = true;
        relix::sleepUnlessInterrupted(this, relix::NoIdWaitMs);
        return;
    }

    THostOptRelixServerEntity *entry = opt.fRelixSettings.getCurrentServer();
    if (entry) {
        fUseDefaultServer = false;
        fHost = entry->fHostAddress;
        fPort = entry->fPort == 0 ? relix::defaultPort() : entry->fPort;
        if (entry->fUsePin)
            fPinHash = THashUtils::sha512(entry->fPin);
    } else {
        fUseDefaultServer = true;
        fHost = fRedirectHost.isEmpty() ? GlobalConst::IdServerAddress : fRedirectHost;
        fPort = relix::defaultPort();
    }

    const QByteArray registrationBytes = relix::helloMessage(relix::RegistrationParam, fPinHash, relixId);

    bool connected = false;
    for (int attempt = 1; attempt <= relix::AttemptCount && !connected; ++attempt) {
        if (isInterruptionRequested())
            break;
        connected = connectAttempt(attempt);
    }

    if (connected && relix::writeMessage(*fSocket, registrationBytes)) {
        fConnected = true;
        fConnecting = false;
        fRegisteredTick = TTickCount::getTickCount();
        qCDebug(lcRelix).noquote() << QStringLiteral("ID server: registered at %1:%2").arg(fHost).arg(fSocket->fPort);

        const int silenceMs = relix::silenceLimitMs();
        qint64 lastMessage = TTickCount::getTickCount();
        TTCPSocket &socket = *fSocket;
        for (;;) {
            relix::takeSocketNotices();
            if (isInterruptionRequested() || !socket.isRunning() || socket.isTerminated() ||
                TTickCount::getTickCount() - lastMessage > silenceMs)
                break;
            if (socket.checkForDataOnSource(relix::DataPollMs)) {
                QByteArray bytes;
                // Out of bounds or cut short: the link ends and is replaced.
                if (!relix::readMessage(socket, bytes, this, 0))
                    break;
                lastMessage = TTickCount::getTickCount();
                fGotMessage = true;
                TMyMessage msg;
                msg.unSerialize(bytes);
                processMsg(socket, msg);
            }
            relix::sleepUnlessInterrupted(this, relix::PassSleepMs);
        }
    }
    fEndedTick = TTickCount::getTickCount();
    dropSocket();
}

void TRelixCtrlThread::processMsg(TTCPSocket &aSocket, TMyMessage &aMsg)
{
    Q_UNUSED(aSocket);
    switch (aMsg.code) {
    case relix::CodeRedirect:
        if (!aMsg.string_param.isEmpty() && !relix::isValidHost(aMsg.string_param)) {
            qCDebug(lcRelix) << "ID server: redirect to a malformed host ignored";
            return;
        }
        fNextRedirectHost = aMsg.string_param;
        requestInterruption();
        break;
    case relix::CodeRelay: {
        const QString host = aMsg.string_param.isEmpty() ? fHost : aMsg.string_param;
        if (!relix::isValidHost(host)) {
            qCDebug(lcRelix) << "ID server: relay to a malformed host ignored";
            return;
        }
        fManager.startWorkThread(fUseDefaultServer, host, fPort, fPinHash);
        break;
    }
    case relix::CodeStop:
        requestInterruption();
        break;
    default:
        break;
    }
}
