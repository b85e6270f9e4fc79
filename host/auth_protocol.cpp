#include "host/auth_protocol.h"

#include "common/descriptor_limit.h"
#include "common/my_encryption.h"
#include "common/my_message.h"
#include "common/openssl_msg_transport_thread.h"
#include "common/tcp_socket.h"
#include "common/tick_count.h"
#include "common/version_class.h"
#include "host/global/global_host.h"
#include "host/host_log.h"
#include "host/host_module.h"
#include "host/logon_throttle.h"
#include "host/records/host_session_manager.h"
#include "host/vouched_peers.h"

#include <QMutexLocker>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QWaitCondition>
#include <QUuid>

#include <algorithm>

namespace {

// Parsing a message costs several times its size for a moment (the checked
// copies, the document, its texts as UTF-16), more than a logon is charged
// for holding it. Large messages are therefore parsed a few at a time across
// all logons, so that many logons cannot add those moments up; a message of
// an honest Viewer (a few KiB) never waits for them.
constexpr int ParseGateBytes = 2 * 1024 * 1024;
constexpr int UngatedMessageBytes = 64 * 1024;
constexpr int ParseGatePollMs = 50;

QSemaphore &parseGate()
{
    static QSemaphore gate(ParseGateBytes);
    return gate;
}

} // namespace

TAuthProtocol::TAuthProtocol(bool aDirectConnection, QObject *parent)
    : QObject(parent)
    , fIsDirectConnection(aDirectConnection)
    , fLogonId(QUuid::createUuid().toString())
{
}

TAuthProtocol::~TAuthProtocol()
{
    {
        QMutexLocker lock(&fSessionLocker);
        for (auto &made : fMadeSessions) {
            // A session that entered the table belongs to the table. Looked
            // up by object, not by id: a replaced session of the same id
            // stays listed (deleted) before it. No handler runs any more, so
            // none can enter the table meanwhile.
            if (TGlobalHost::fSessionManager.lists(made.get()))
                made.release();
        }
        fMadeSessions.clear();
        fSession = nullptr;
    }
    QMutexLocker lock(&fOutLocker);
    qDeleteAll(fOutQueue);
    fOutQueue.clear();
}

int TAuthProtocol::logonDeadlineMs()
{
    static const int deadline = [] {
        bool ok = false;
        const int ms = qEnvironmentVariableIntValue(DeadlineVariable, &ok);
        return ok && ms > 0 ? ms : LogonDeadlineMs;
    }();
    return deadline;
}

qint64 TAuthProtocol::deadlineTick() const
{
    return fStartTick + logonDeadlineMs();
}

bool TAuthProtocol::deadlinePassed() const
{
    return TTickCount::getTickCount() >= deadlineTick();
}

void TAuthProtocol::processLogon(TMySocketBase &aSocket, THostSession *aSession, const QString &aSessionId)
{
    fStartTick = TTickCount::getTickCount();
    // Set before the watchdog starts: its debug line names the peer.
    fPeerAddress = aSocket.fPeerAddress;
    fPreLogonHolding = aSocket.holdingAccount();
    // The deadline also covers a peer that drips its words: blocked reads
    // give up only when data stops, so at the deadline the connection itself
    // is ended.
    QMutex watchLock;
    QWaitCondition watchWake;
    bool logonOver = false;
    QThread *watchdog = QThread::create([&] {
        QMutexLocker lock(&watchLock);
        while (!logonOver) {
            const qint64 left = deadlineTick() - TTickCount::getTickCount();
            if (left <= 0) {
                stopBecause(QStringLiteral("deadline passed"));
                aSocket.myTerminate();
                return;
            }
            watchWake.wait(&watchLock, static_cast<unsigned long>(left));
        }
    });
    // Without a watchdog there is no deadline: no logon either.
    if (!TDescriptorLimit::startThread(*watchdog)) {
        delete watchdog;
        return;
    }
    auto stopWatchdog = qScopeGuard([&] {
        {
            QMutexLocker lock(&watchLock);
            logonOver = true;
            watchWake.wakeAll();
        }
        watchdog->wait();
        delete watchdog;
    });

    int proofResult = 0;
    if (aSession) {
        if (!aSocket.writeInt32(1, TByteOrder::Big))
            return;
        int n = 0;
        if (!aSocket.readInt32(n, TByteOrder::Big) || n == 0 || n > MaxProofBytes)
            return;
        QByteArray proof;
        if (n > 0 && !aSocket.readData(n, proof))
            return;
        QString text;
        if (!proof.isEmpty() && TMyEncryptionQt::decryptStrUtf16(aSession->fKeyHandle, proof, text) &&
            text == ReconnectPhrase)
            proofResult = 1;
    } else if (!aSocket.writeInt32(0, TByteOrder::Big)) {
        return;
    }

    int v = 0;
    if (!aSocket.readInt32(v, TByteOrder::Big))
        return;
    if (v == LongPreambleWord) {
        int unused = 0;
        if (!aSocket.writeInt32(LongPreambleWord, TByteOrder::Big) ||
            !aSocket.writeInt32(TVersion::BuildNumber, TByteOrder::Big) ||
            !aSocket.writeInt32(ProtocolVersion, TByteOrder::Big) ||
            !aSocket.writeInt32(proofResult, TByteOrder::Big) || !aSocket.readInt32(unused, TByteOrder::Big))
            return;
        // Only the Viewer's last clear word may leave the connection before
        // the TLS handshake takes it over.
        aSocket.setReadLimit(4);
        if (!aSocket.writeInt32(0, TByteOrder::Big))
            return;
        aSocket.flush();
        if (!aSocket.readInt32(unused, TByteOrder::Big))
            return;
    } else {
        // Whatever follows this word belongs to the TLS handshake: nothing
        // more may be read in the clear, whatever v was.
        if (proofResult == 0 && v != 0)
            aSocket.setReadLimit(0);
        if (!aSocket.writeInt32(proofResult, TByteOrder::Big))
            return;
    }
    // A Viewer that proved its live session's key has proved what a session
    // channel proves: its end never counts against its network.
    if (proofResult == 1)
        aSocket.markEstablished();
    if (proofResult == 1 || v == 0)
        return;

    // A live session with this id is replaced only when this logon succeeds
    // (at the key proof), never because a logon was merely attempted.
    fSessionId = aSessionId;
    processLogonNextgen(aSocket);
}

void TAuthProtocol::processLogonNextgen(TMySocketBase &aSocket)
{
    auto *tcp = dynamic_cast<TTCPSocket *>(&aSocket);
    if (!tcp)
        return;
    auto stopSteps = qScopeGuard([&] {
        fStopRequested = true;
        resetSteps();
    });

    fMacAddress = TTCPSocket::getMacAddressByIp(aSocket.fLocalAddress);
    QByteArray certificate, privateKey;
    {
        THostOpt opt;
        opt.load();
        fSecurity.assign(opt.fSecurity);
        certificate = opt.fCertificate.fCertificate;
        privateKey = opt.fCertificate.fPrivateKey;
    }

    tcp->fTlsMode = 2;
    TOpenSSLMsgTransportThread transport(*tcp, true, certificate, privateKey);
    transport.fAdmitMessage = [this](qint64 bytes) { return admitMessage(bytes); };
    // The exchange's end (the peer closed, or was cut off) also ends a
    // password check that waits for its turn meanwhile.
    QObject::connect(&transport, &QThread::finished, [this] {
        if (!fLogonComplete)
            stopBecause(QStringLiteral("exchange ended"));
    });
    auto stopTransport = qScopeGuard([&] {
        transport.requestInterruption();
        transport.wait();
    });
    if (!TDescriptorLimit::startThread(transport))
        return;
    while (!transport.fStarted) {
        if (!transport.isRunning() && transport.isFinished())
            return;
        if (deadlinePassed())
            return;
        QThread::msleep(StartPollMs);
    }

    int received = 0;
    bool first = true;
    while (transport.isRunning() && !transport.isInterruptionRequested() && !fStopRequested) {
        QThread::msleep(RoundSleepMs);
        if (deadlinePassed())
            break;
        if (fLogonComplete)
            transport.fCloseRequested = true;
        if (first) {
            // Ahead of every reply.
            first = false;
            TMyMessage hello;
            hello.code = CodeHello;
            hello.int_32_param = static_cast<qint32>(fSecurity.fAuthKind);
            hello.string_param = fLogonId;
            sendMsg(hello);
        }

        // One message at a time, in the order they came: a peer's messages
        // wait in the transport, counted, never in threads of their own.
        QByteArray bytes;
        for (int i = 0; i < MaxMessagesPerRound && !fStopRequested && !fEndAfterReply && transport.readMsg(bytes);
             ++i) {
            // An honest logon needs a handful of messages; a flood of them
            // is not a logon.
            if (++received > MaxMessagesPerLogon) {
                stopBecause(QStringLiteral("more than %1 messages").arg(MaxMessagesPerLogon));
                break;
            }
            const qint64 size = bytes.size();
            handleMessage(std::move(bytes));
            // Only the password proves anything: until it is accepted, a full
            // listener may give this logon up for a newcomer, whatever it has
            // sent (turns cost a peer nothing).
            if (fPasswordAccepted)
                aSocket.markEstablished();
            bytes = QByteArray();
            releaseMessage(size);
            // A reply goes out at once, though the next message's password
            // check may wait long for its turn.
            flushOutQueue(transport);
        }
        flushOutQueue(transport);
        // The last refusal has gone out once the transport's queue is empty.
        if (fEndAfterReply && transport.allSent())
            transport.fCloseRequested = true;
    }
}

bool TAuthProtocol::admitMessage(qint64 aBytes)
{
    const qint64 cost = aBytes * HeldBytesPerMessageByte;
    {
        QMutexLocker lock(&fHeldLocker);
        if (fHeldBytes + cost > MaxHeldMessageBytes) {
            stopBecause(QStringLiteral("messages past %1 bytes held").arg(MaxHeldMessageBytes));
            return false;
        }
        fHeldBytes += cost;
    }
    if (fPreLogonHolding && !fPreLogonHolding->add(TByteBudget::THolder::Messages, cost)) {
        stopBecause(QStringLiteral("held the most when the budget before the password was spent"));
        return false;
    }
    return true;
}

void TAuthProtocol::releaseMessage(qint64 aBytes)
{
    const qint64 cost = aBytes * HeldBytesPerMessageByte;
    {
        QMutexLocker lock(&fHeldLocker);
        fHeldBytes = qMax<qint64>(0, fHeldBytes - cost);
    }
    if (fPreLogonHolding)
        fPreLogonHolding->add(TByteBudget::THolder::Messages, -cost);
}

void TAuthProtocol::flushOutQueue(TOpenSSLMsgTransportThread &aTransport)
{
    QMutexLocker lock(&fOutLocker);
    for (TMyMessage *msg : qAsConst(fOutQueue)) {
        QByteArray text;
        msg->serialize(text);
        delete msg;
        aTransport.sendMsg(text);
    }
    fOutQueue.clear();
}

void TAuthProtocol::handleMessage(QByteArray aBytes)
{
    static_assert(TOpenSSLMsgTransportThread::MaxMessageBytes <= ParseGateBytes, "a largest message must pass the gate");
    const int gated = aBytes.size() > UngatedMessageBytes ? int(aBytes.size()) : 0;
    if (gated > 0) {
        while (!parseGate().tryAcquire(gated, ParseGatePollMs)) {
            if (fStopRequested)
                return;
        }
    }
    TMyMessage msg;
    msg.unSerialize(aBytes);
    if (gated > 0)
        parseGate().release(gated);
    // The text is not needed past this point; a password check may wait.
    aBytes = QByteArray();
    bool ok = true;
    switch (msg.code) {
    case CodeBegin:
        ok = msgAuthBeginHandler(msg);
        break;
    case CodeVersions:
        ok = msgAuthVersionHandler(msg);
        break;
    case CodeNeedKey:
        ok = msgAuthNeedSessionKeyHandler(msg);
        break;
    case CodeKeyProof:
        ok = msgAuthSuccessHandler(msg);
        break;
    default:
        break;
    }
    if (!ok)
        stopBecause(QStringLiteral("message code %1 refused or out of turn").arg(msg.code));
}

void TAuthProtocol::stopBecause(const QString &aWhy)
{
    if (!fStopRequested.exchange(true))
        qCDebug(lcHost).noquote() << QStringLiteral("logon from %1 ended: %2").arg(fPeerAddress, aWhy);
}

void TAuthProtocol::resetSteps()
{
    fPasswordAccepted = false;
    fSessionCreated = false;
    fVersionExchanged = false;
}

THostSession *TAuthProtocol::currentSession()
{
    QMutexLocker lock(&fSessionLocker);
    return fSession;
}

bool TAuthProtocol::msgAuthBeginHandler(TMyMessage &aMsg)
{
    const uint kind = static_cast<uint>(aMsg.int_32_param);
    if (!fSecurity.isAuthKindActive(kind))
        return false;
    if (kind != THostOptSecurity::AuthKindSinglePassword)
        return true;
    if (fSecurity.fPwdHash.isEmpty()) {
        resetSteps();
        TMyMessage refusal;
        refusal.code = CodeRefused;
        refusal.int_32_param = RefusedNoPassword;
        sendMsg(refusal);
        return true;
    }

    QMutexLocker oneCheck(&fPasswordLocker);
    if (fStopRequested || fLogonComplete || fPasswordTries >= MaxPasswordTries)
        return false;
    // Relayed Viewers arrive from the ID server's address and so share its
    // network's place in the throttle; only a direct peer's address can be
    // one the host vouches for.
    const bool vouched =
        fIsDirectConnection && THostModule::vouchedPeers().vouchedFor(fPeerAddress, TTickCount::getTickCount());
    TLogonThrottle &throttle = TLogonThrottle::instance();
    TLogonThrottle::TTurn turn(throttle, fPeerAddress, vouched);
    // A password that gets no turn gets no verdict: the logon ends without
    // one (its closing turn), and the Viewer is never told "wrong" for a
    // password nobody checked.
    const qint64 waitUntil = deadlineTick() - std::min(ClosingMarginMs, logonDeadlineMs() / 4);
    if (throttle.waitTurn(turn, fStopRequested, waitUntil) != TLogonThrottle::TVerdict::Check ||
        !throttle.acquireHashSlot(fStopRequested, waitUntil)) {
        if (fStopRequested)
            return false;
        qCDebug(lcHost).noquote()
            << QStringLiteral("logon from %1 ends without a verdict: its password got no turn before the logon's end")
                   .arg(fPeerAddress);
        fEndAfterReply = true;
        return true;
    }
    const QString hash = THostOptSecurity::makePasswordHash(aMsg.string_param);
    throttle.releaseHashSlot();

    if (!hash.isEmpty() && hash == fSecurity.fPwdHash) {
        throttle.reportSuccess(turn);
        // Past the password: the connection no longer counts against the
        // budget of those before it.
        if (fPreLogonHolding)
            fPreLogonHolding->leave();
        fPasswordAccepted = true;
        doOTPStep();
        return true;
    }
    throttle.reportFailure(turn);
    ++fPasswordTries;
    resetSteps();
    TMyMessage refusal;
    refusal.code = CodeRefused;
    refusal.int_32_param = RefusedWrongPassword;
    sendMsg(refusal);
    if (fPasswordTries >= MaxPasswordTries) {
        qCDebug(lcHost).noquote() << QStringLiteral("logon from %1 ends after its last refusal: %2 wrong passwords")
                                          .arg(fPeerAddress)
                                          .arg(MaxPasswordTries);
        fEndAfterReply = true;
    }
    return true;
}

void TAuthProtocol::doOTPStep()
{
    {
        QMutexLocker lock(&fSessionLocker);
        fMadeSessions.push_back(std::make_unique<THostSession>());
        fSession = fMadeSessions.back().get();
        fillSession(*fSession);
    }
    fSessionCreated = true;
    TMyMessage accepted;
    accepted.code = CodeAccepted;
    sendMsg(accepted);
}

void TAuthProtocol::fillSession(THostSession &aSession)
{
    aSession.fId = fSessionId;
    aSession.fIp = fPeerAddress;
}

bool TAuthProtocol::msgAuthVersionHandler(TMyMessage &aMsg)
{
    THostSession *session = currentSession();
    if (!fPasswordAccepted || !fSessionCreated || !session) {
        resetSteps();
        return false;
    }
    session->fPeerVersion.readPeerRecord(aMsg.data);
    TMyMessage reply;
    reply.code = CodeVersions;
    TVersion::current()->serialize(reply.data);
    reply.string_param = fMacAddress;
    sendMsg(reply);
    fVersionExchanged = true;
    return true;
}

bool TAuthProtocol::msgAuthNeedSessionKeyHandler(TMyMessage &)
{
    THostSession *session = currentSession();
    if (!fPasswordAccepted || !session) {
        resetSteps();
        return false;
    }
    TMyEncryption::Bytes key;
    {
        QMutexLocker lock(session->fMutex);
        const quint32 handle = TMyEncryption::generateOpenSSLKey();
        session->fKeyHandle = handle;
        if (handle == 0 || !TMyEncryption::getOpenSSLKey(handle, key) || key.size() != SessionKeyBytes)
            return false;
    }
    TMyMessage reply;
    reply.code = CodeKey;
    reply.data = QByteArray(reinterpret_cast<const char *>(key.data()), static_cast<int>(key.size()));
    sendMsg(reply);
    std::fill(key.begin(), key.end(), 0);
    return true;
}

bool TAuthProtocol::msgAuthSuccessHandler(TMyMessage &aMsg)
{
    QMutexLocker lock(&fSessionLocker);
    if (fLogonComplete)
        return true;
    THostSession *session = fSession;
    if (!session || !fPasswordAccepted || !fSessionCreated || !fVersionExchanged || session->fKeyHandle == 0) {
        resetSteps();
        return false;
    }
    QString text;
    if (!TMyEncryptionQt::decryptStrUtf16(session->fKeyHandle, aMsg.data, text) || text != aMsg.string_param) {
        resetSteps();
        return false;
    }
    session->fIsDirectConnection = fIsDirectConnection;
    // Under the table lock: a live session with this id is marked deleted
    // and this one added, with its start and keep-alive times set.
    if (!TGlobalHost::fSessionManager.replaceSession(*session))
        return false;
    // The listener lets this address in past a full table for the hour to
    // come (a relayed logon's address is the relay's).
    if (fIsDirectConnection)
        THostModule::vouchedPeers().loggedOn(fPeerAddress, TTickCount::getTickCount());
    fLogonComplete = true;
    return true;
}

void TAuthProtocol::sendMsg(TMyMessage &aMsg)
{
    auto *copy = new TMyMessage();
    copy->assign(aMsg);
    QMutexLocker lock(&fOutLocker);
    fOutQueue.append(copy);
}
