/*
 * Runs one control connection on its own thread. It chooses the configured server or the default
 * one, connects with a limited number of attempts and sends the registration. It then reads framed
 * messages until it is interrupted, the socket ends or the server stays silent too long. Each
 * message is turned into a redirect, a relay request to the manager, or a stop, and the ticks and
 * flags it leaves behind set the manager's next back-off.
 */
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
    // On the default server, even attempts try the fallback port: attempt 1 uses the default port
    // and attempt 2 the fallback.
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
    // The flag tells the manager that this thread has already waited, so no back-off is added.
    if (relixId.isEmpty()) {
        fNoRelixId = true;
        relix::sleepUnlessInterrupted(this, relix::NoIdWaitMs);
        return;
    }

    THostOptRelixServerEntity *entry = opt.fRelixSettings.getCurrentServer();
    if (entry) {
        fUseDefaultServer = false;
        fHost = entry->fHostAddress;
        // A port of 0 in the entry means the default port.
        fPort = entry->fPort == 0 ? relix::defaultPort() : entry->fPort;
        if (entry->fUsePin)
            fPinHash = THashUtils::sha512(entry->fPin);
    } else {
        fUseDefaultServer = true;
        // A redirect taken over from the previous control thread replaces the built-in address.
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

    // Both the connect and the registration write must succeed. Otherwise fRegisteredTick stays 0
    // and the manager treats the link as unsettled.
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
                // Begun: the message completes within its time or the link
                // ends and is replaced, however steadily its bytes drip.
                socket.setReadDeadline(TTickCount::getTickCount() + relix::MessageCompleteMs);
                TMyMessage msg;
                {
                    relix::TMessageReader reader;
                    relix::THold hold;
                    // Out of bounds, cut short or late: the link ends and is replaced.
                    if (!relix::feed(socket, reader, hold, this))
                        break;
                    msg.unSerialize(reader.takeBody());
                }
                // Cleared again so that the idle wait between messages has no deadline.
                socket.setReadDeadline(0);
                lastMessage = TTickCount::getTickCount();
                // Marks the link as working, so the manager resets its back-off.
                fGotMessage = true;
                processMsg(socket, msg);
            }
            relix::sleepUnlessInterrupted(this, relix::PassSleepMs);
        }
    }
    // Together with fRegisteredTick, this shows whether the link held long enough to count as
    // settled.
    fEndedTick = TTickCount::getTickCount();
    dropSocket();
}

void TRelixCtrlThread::processMsg(TTCPSocket &aSocket, TMyMessage &aMsg)
{
    Q_UNUSED(aSocket);
    const relix::TControlAction action = relix::controlAction(aMsg, fHost);
    switch (action.kind) {
    case relix::TControlAction::Redirect:
        // Kept so the manager can give it to the next control thread, while the interruption ends
        // this one.
        fNextRedirectHost = action.host;
        requestInterruption();
        break;
    case relix::TControlAction::Relay:
        // The relay uses this connection's server choice, port and pin hash. A refused relay is
        // simply dropped.
        fManager.startWorkThread(fUseDefaultServer, action.host, fPort, fPinHash);
        break;
    case relix::TControlAction::Stop:
        requestInterruption();
        break;
    case relix::TControlAction::None:
        // A None for these codes means controlAction rejected the host they named.
        if (aMsg.code == relix::CodeRedirect || aMsg.code == relix::CodeRelay)
            qCDebug(lcRelix) << "ID server: message naming a malformed host ignored, code" << aMsg.code;
        break;
    }
}
