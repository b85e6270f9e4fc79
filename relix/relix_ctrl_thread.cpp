#include "relix/relix_ctrl_thread.h"

#include "common/global_const.h"
#include "common/hash_utils.h"
#include "common/my_message.h"
#include "relix/relix_socket.h"
#include "common/tick_count.h"
#include "common/version_class.h"
#include "host/global_host.h"
#include "host/host_opt.h"
#include "relix/relix_log.h"
#include "relix/relix_wire.h"

#include <QMutexLocker>

TRelixCtrlThread::TRelixCtrlThread()
    : QThread(nullptr)
{
}

TRelixCtrlThread::~TRelixCtrlThread()
{
    stopConnection();
    wait();
}

void TRelixCtrlThread::stopConnection()
{
    requestInterruption();
    QMutexLocker lock(&fSocketMutex);
    if (fSocket)
        fSocket->myTerminate();
}

void TRelixCtrlThread::dropSocket()
{
    TTCPSocket *socket = nullptr;
    {
        QMutexLocker lock(&fSocketMutex);
        socket = fSocket;
        fSocket = nullptr;
    }
    if (!socket)
        return;
    socket->requestInterruption();
    socket->myTerminate();
    socket->wait();
    delete socket;
}

bool TRelixCtrlThread::connectAttempt(int aAttempt)
{
    dropSocket();
    auto *socket = new TRelixSocket();
    socket->fHost = fHost;
    socket->fPort = quint16(fPort);
    if (fUseDefaultServer && aAttempt % 2 == 0)
        socket->fPort = quint16(relix::fallbackPort());
    socket->fConnectTimeout = relix::CtrlConnectWaitMs;
    {
        QMutexLocker lock(&fSocketMutex);
        fSocket = socket;
    }
    qCDebug(lcRelix).noquote() << QStringLiteral("ID server attempt %1: %2:%3").arg(aAttempt).arg(fHost).arg(socket->fPort);
    if (!relix::sleepUnlessInterrupted(this, relix::AttemptDelayMs))
        return false;
    // Started under the lock, so a stop either sees the socket or comes
    // before it starts and is seen by the wait below.
    {
        QMutexLocker lock(&fSocketMutex);
        if (isInterruptionRequested())
            return false;
        socket->start(QThread::InheritPriority);
    }
    const qint64 end = TTickCount::getTickCount() + relix::CtrlConnectWaitMs;
    while (!socket->isConnected()) {
        if (isInterruptionRequested() || socket->isTerminated() || socket->isFinished() ||
            TTickCount::getTickCount() >= end)
            return false;
        QThread::msleep(relix::StopPollMs);
    }
    return true;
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

    QByteArray version;
    {
        TVersion *current = TVersion::current();
        QMutexLocker lock(current->fMutex);
        current->fId = relixId;
        current->serialize(version);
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

    TMyMessage registration;
    registration.code = relix::CodeHello;
    registration.int_param = relix::RegistrationParam;
    registration.string_param_2 = fPinHash;
    registration.data = version;
    QByteArray registrationBytes;
    registration.serialize(registrationBytes);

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
        TGlobalHost::fRelixManager.startWorkThread(fUseDefaultServer, host, fPort, fPinHash);
        break;
    }
    case relix::CodeStop:
        requestInterruption();
        break;
    default:
        break;
    }
}
