// The connection channels of the service: the opening words, the channel
// kind, the session id, the session-key proof and the dispatch to the logon,
// command, log-off, check-IP and screen channels.

#include "host/host_module.h"

#include "common/byte_budget.h"
#include "common/global_const.h"
#include "common/my_encryption.h"
#include "common/my_message.h"
#include "common/my_socket_base.h"
#include "common/tick_count.h"
#include "host/auth_protocol.h"
#include "host/global/global_host.h"
#include "host/host_cmd_processor_thread.h"
#include "host/host_log.h"
#include "host/records/host_session_manager.h"
#include "host/vouched_peers.h"
#include "relix/relix_manager.h"

#include <QScopeGuard>

namespace {
const QString LineTerminator = QStringLiteral("\r\n");

// Names in the debug stream why a connection ends before or instead of its
// channel: the reason and the peer's address, never what the peer sent.
void closedBecause(const TMySocketBase &aSocket, const QString &aWhy)
{
    qCDebug(lcHost).noquote() << QStringLiteral("connection from %1 closed: %2").arg(aSocket.fPeerAddress, aWhy);
}

// A read before the channel failed: past the opening deadline, or the peer
// stopped or closed.
QString openingFailure(qint64 aDeadline, const char *aWhat)
{
    if (aDeadline > 0 && TTickCount::getTickCount() >= aDeadline)
        return QStringLiteral("opening deadline passed before the %1").arg(QLatin1String(aWhat));
    return QStringLiteral("no %1").arg(QLatin1String(aWhat));
}

// The session-key proof that opens every channel of a live session. Every
// wrong proof gets the same answer, a silent close: telling a blob that does
// not decrypt from one that decrypts to another text would let anyone who
// sees the clear session id probe the session key.
bool provideSessionKey(TMySocketBase &aSocket, THostSession &aSession)
{
    int n = 0;
    if (!aSocket.readInt32(n, TByteOrder::Big) || n <= 0 || n > THostModule::MaxChannelProofBytes)
        return false;
    QByteArray proof;
    if (!aSocket.readData(n, proof))
        return false;
    QString text;
    if (!TMyEncryptionQt::decryptStrUtf16(aSession.fKeyHandle, proof, text) || text != GlobalConst::R_AUTH_TEST_PHRASE)
        return false;
    QByteArray own;
    if (!TMyEncryptionQt::encryptStrUtf16(aSession.fKeyHandle, GlobalConst::R_AUTH_TEST_PHRASE, own))
        return false;
    if (!aSocket.writeInt32(own.size(), TByteOrder::Big) || !aSocket.writeData(own))
        return false;
    int ack = 0;
    return aSocket.readInt32(ack, TByteOrder::Big) && ack != 0;
}
} // namespace

TByteBudget &THostModule::preLogonBudget()
{
    // Never destroyed: no connection thread may find it gone at exit.
    static TByteBudget *const budget = new TByteBudget(PreLogonBudgetBytes);
    return *budget;
}

TVouchedPeers &THostModule::vouchedPeers()
{
    // Never destroyed, as the budget above.
    static TVouchedPeers *const peers = new TVouchedPeers();
    return *peers;
}

void THostModule::processTcpServerHandler(TMySocketBase &aSocket)
{
    // Ends the connection whenever its handler returns.
    auto terminate = qScopeGuard([&aSocket] { aSocket.myTerminate(); });
    // Until the peer has passed a password or proved a session's key, what
    // the connection holds counts against the budget of all such
    // connections; the one holding the most is cut off when it is spent.
    TByteBudget::THolder holding(preLogonBudget(), [&aSocket] {
        closedBecause(aSocket, QStringLiteral("held the most when the budget before the password was spent"));
        aSocket.myAbort();
    });
    aSocket.setHoldingAccount(&holding);
    auto detach = qScopeGuard([&aSocket] { aSocket.setHoldingAccount(nullptr); });
    // Everything before a channel proper (and the whole of a check-IP or
    // log-off channel) arrives within a fixed time, however slowly it drips.
    const qint64 deadline = TTickCount::getTickCount() + fOpeningDeadlineMs;
    aSocket.setReadDeadline(deadline);
    unsigned int opening = 0;
    if (!aSocket.readInt32(opening, TByteOrder::Big)) {
        closedBecause(aSocket, openingFailure(deadline, "opening word"));
        return;
    }
    if (opening < MinOpeningWord) {
        closedBecause(aSocket, QStringLiteral("opening word %1 below %2").arg(opening).arg(MinOpeningWord));
        return;
    }
    int unused = 0;
    if (!aSocket.readInt32(unused, TByteOrder::Big)) {
        closedBecause(aSocket, openingFailure(deadline, "second opening word"));
        return;
    }
    processConnectionChannel(aSocket, aSocket.fServerSide);
}

void THostModule::processConnectionChannel(TMySocketBase &aSocket, bool aDirect)
{
    const qint64 deadline = aSocket.fReadDeadline;
    int kind = 0;
    if (!aSocket.readInt32(kind, TByteOrder::Big)) {
        closedBecause(aSocket, openingFailure(deadline, "channel kind"));
        return;
    }
    if (kind == ChannelCheckIp) {
        transportCheckIp(aSocket);
        return;
    }
    // The line is bounded by the socket's own line limit.
    QString sessionId;
    if (!aSocket.readLn(sessionId, LineTerminator)) {
        closedBecause(aSocket, openingFailure(deadline, "session line within its bound"));
        return;
    }
    sessionId = sessionId.trimmed();
    THostSession *session = TGlobalHost::fSessionManager.getSessionById(sessionId, false);
    if (kind == ChannelLogon) {
        // The logon keeps its own deadline.
        aSocket.setReadDeadline(0);
        transportAuth(aSocket, sessionId, session, aDirect);
        return;
    }
    if (!session) {
        closedBecause(aSocket, QStringLiteral("channel kind %1 without a live session").arg(kind));
        return;
    }
    if (!provideSessionKey(aSocket, *session)) {
        // One reason for every wrong proof, as the peer sees one answer.
        closedBecause(aSocket, QStringLiteral("session-key proof failed or cut short"));
        return;
    }
    // Past the proof the connection no longer counts against the budget of
    // those before their password, nor reports to it.
    if (TByteBudget::THolder *holding = aSocket.holdingAccount()) {
        aSocket.setHoldingAccount(nullptr);
        holding->leave();
    }
    // A full listener keeps a connection of a live session.
    aSocket.markEstablished();
    // And lets this address's next channels in past a full table (a
    // relayed channel's address is the relay's, which the listener never
    // sees).
    if (aDirect)
        vouchedPeers().channelOpened(aSocket.fPeerAddress, TTickCount::getTickCount());
    auto unvouch = qScopeGuard([&aSocket, aDirect] {
        if (aDirect)
            vouchedPeers().channelClosed(aSocket.fPeerAddress, TTickCount::getTickCount());
    });
    if (kind != ChannelLogOff)
        aSocket.setReadDeadline(0);
    switch (kind) {
    case ChannelScreen:
        transportScreen(aSocket, session);
        break;
    case ChannelCommand:
        THostCmdProcessorThread::doTransportCmd(aSocket, session);
        break;
    case ChannelLogOff:
        transportLogOff(aSocket, session);
        break;
    default:
        closedBecause(aSocket, QStringLiteral("unknown channel kind %1").arg(kind));
        break;
    }
}

void THostModule::transportCheckIp(TMySocketBase &aSocket)
{
    int length = 0;
    if (!aSocket.readInt32(length, TByteOrder::Big))
        return;
    if (length > TRelixManager::CheckIpMaxEntryBytes + CheckIpRecordOverheadBytes) {
        closedBecause(aSocket, QStringLiteral("check-IP record length %1 out of bounds").arg(length));
        return;
    }
    QByteArray bytes;
    if (length > 0 && !aSocket.readData(length, bytes))
        return;
    TMyMessage msg;
    msg.unSerialize(bytes);
    // The manager refuses empty parts, "=" and entries past their bound, and
    // bounds what one address or network holds.
    TGlobalHost::fRelixManager.putCheckIp(msg.string_param, msg.string_param_2, aSocket.fPeerAddress);
    // Done as it should be: its end counts against nobody at the listener.
    aSocket.markEstablished();
}

void THostModule::transportAuth(TMySocketBase &aSocket, const QString &aSessionId, THostSession *aSession,
                                bool aDirect)
{
    TAuthProtocol protocol(aDirect);
    protocol.processLogon(aSocket, aSession, aSessionId);
}

void THostModule::transportLogOff(TMySocketBase &aSocket, THostSession *aSession)
{
    int unused = 0;
    if (!aSession || !aSocket.readInt32(unused, TByteOrder::Big))
        return;
    TGlobalHost::fSessionManager.deleteSession(aSession->fId, false);
    aSocket.writeInt32(1, TByteOrder::Big);
}
