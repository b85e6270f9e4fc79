#include "host/host_cmd_processor_thread.h"

#include "common/compression.h"
#include "common/descriptor_limit.h"
#include "common/my_encryption.h"
#include "common/my_socket_base.h"
#include "host/global/global_host.h"
#include "host/host_log.h"
#include "host/records/host_session_manager.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QtEndian>

namespace {
constexpr int LengthBytes = 4;
// The room zlib's one-shot compressor takes beyond the block (a hundredth
// of it and a few bytes), and what encryption adds to a blob (its header,
// IV and padding), with room to spare.
constexpr qint64 PackedRoomDivisor = 100;
constexpr qint64 PackedSlackBytes = 64;
constexpr qint64 SealSlackBytes = 64;

// The largest request always fits an empty budget: at its peak it holds a
// block of 16 MiB of UTF-8 with the list's text and the list (two bytes a
// character each); its reply takes less.
static_assert(TCmdChannelCharge::BudgetBytes >= 5 * qint64(THostCmdProcessorThread::MaxRequestBytes),
              "the command channels' budget always has room for one largest request");

QMutex gBudgetLocker;
qint64 gBudgetHeld = 0;

qint32 peerBuild(THostSession &aSession)
{
    QMutexLocker lock(aSession.fPeerVersion.fMutex);
    return aSession.fPeerVersion.fVersion;
}

// The request blob, taken in pieces: the socket holds at most a piece and
// its read-ahead besides the pieces taken, which are charged as they come
// (never by what the length word promises) and joined once all are in.
bool readRequest(TMySocketBase &aSocket, int aLength, QByteArray &aRequest, const THostCmdProcessorThread::THold &aHold)
{
    aRequest.clear();
    QList<QByteArray> pieces;
    qint64 taken = 0;
    while (taken < aLength) {
        QByteArray piece;
        if (!aSocket.readData(std::min<qint64>(aLength - taken, THostCmdProcessorThread::RequestPieceBytes), piece) ||
            !aHold(taken + piece.size()))
            return false;
        taken += piece.size();
        pieces.append(std::move(piece));
    }
    // While they are joined, the pieces and the blob are both held.
    if (!aHold(2 * taken))
        return false;
    aRequest.reserve(aLength);
    while (!pieces.isEmpty())
        aRequest += pieces.takeFirst();
    aHold(aRequest.capacity());
    return true;
}

// What parseRequestBlock holds beside its block, at most (aPeak) and once it
// has its parameters and data (aAfter): the list's text (two bytes a
// character: from UTF-8 or a big-endian list twice the list's bytes), the
// lines with their overhead (a line for every line-feed byte, at most), and
// the data taken out of the block.
void parseBytes(const QByteArray &aBlock, qint64 &aPeak, qint64 &aAfter)
{
    aPeak = aAfter = 0;
    if (aBlock.size() < LengthBytes)
        return;
    const qint32 m = qFromLittleEndian<qint32>(aBlock.constData());
    if (m <= 0 || m > aBlock.size() - LengthBytes)
        return;
    const char *list = aBlock.constData() + LengthBytes;
    const bool littleEndian = m >= 2 && list[0] == '\xff' && list[1] == '\xfe';
    const qint64 text = littleEndian ? m : 2 * qint64(m);
    const qint64 lines = std::count(list, list + m, '\n') + 1;
    const qint64 entries = text + lines * TCommonUtils::StringListEntryOverheadBytes;
    const qint64 data = qint64(aBlock.size()) - LengthBytes - m;
    aPeak = entries + std::max(text, data);
    aAfter = entries + data;
}

// The reply's string list as the Viewer reads it: the out parameters, then
// the result code. The strings are shared with aOutParams, not copied.
QStringList replyList(const QStringList &aOutParams, int aResult)
{
    QStringList list = aOutParams;
    list.append(QString::number(aResult));
    return list;
}

// Until the socket has handed everything written to the network. False when
// the connection ends first, when the Viewer takes nothing for
// ReplyStallMs, or when aMostMs (unless negative) passes.
bool waitReplyTaken(TMySocketBase &aSocket, int aMostMs)
{
    QElapsedTimer t;
    t.start();
    qint64 least = aSocket.queuedBytes();
    qint64 lastShrinkMs = 0;
    for (;;) {
        const qint64 queued = aSocket.queuedBytes();
        if (queued == 0)
            return true;
        if (!aSocket.isConnected() || aSocket.isTerminated() || QThread::currentThread()->isInterruptionRequested())
            return false;
        const qint64 now = t.elapsed();
        if (queued < least) {
            least = queued;
            lastShrinkMs = now;
        }
        if (now - lastShrinkMs >= THostCmdProcessorThread::ReplyStallMs) {
            qCDebug(lcHost) << "command channel ends: the Viewer took none of its reply for"
                            << THostCmdProcessorThread::ReplyStallMs << "ms";
            return false;
        }
        if (aMostMs >= 0 && now >= aMostMs)
            return false;
        QThread::msleep(THostCmdProcessorThread::ReplyPollMs);
    }
}

// Stops a connection whose reply is still queued and waits for its socket
// (at most the socket's own flush time), so that the unsent bytes are gone
// before their charge is.
void endWithReplyQueued(TMySocketBase &aSocket)
{
    aSocket.myTerminate();
    aSocket.wait(TMySocketBase::StopFlushMs + THostCmdProcessorThread::SocketEndMarginMs);
}
} // namespace

// ---------------------------------------------------------------------------
// TCmdChannelCharge

bool TCmdChannelCharge::set(qint64 aBytes)
{
    QMutexLocker lock(&gBudgetLocker);
    if (aBytes > fBytes && aBytes > AlwaysGrantedBytes && gBudgetHeld - fBytes + aBytes > BudgetBytes)
        return false;
    gBudgetHeld += aBytes - fBytes;
    fBytes = aBytes;
    return true;
}

qint64 TCmdChannelCharge::totalBytes()
{
    QMutexLocker lock(&gBudgetLocker);
    return gBudgetHeld;
}

// ---------------------------------------------------------------------------
// THostCmdProcessorThread

THostCmdProcessorThread::THostCmdProcessorThread(const QString &aSessionId, int aCommand,
                                                 const QStringList &aParams, const QByteArray &aData)
    : QThread(nullptr), fSessionId(aSessionId), fCommand(aCommand), fParams(aParams), fData(aData)
{
}

THostCmdProcessorThread::~THostCmdProcessorThread()
{
    requestInterruption();
    wait();
}

bool THostCmdProcessorThread::parseRequestBlock(const QByteArray &aBlock, int &aCommand, QStringList &aParams,
                                                QByteArray &aData)
{
    if (aBlock.size() < LengthBytes)
        return false;
    const qint32 m = qFromLittleEndian<qint32>(aBlock.constData());
    if (m <= 0 || m > aBlock.size() - LengthBytes)
        return false;
    QStringList list;
    // The list is read where it lies in the block, not from a copy.
    const QByteArray listBytes = QByteArray::fromRawData(aBlock.constData() + LengthBytes, m);
    if (!TCommonUtils::parseStringListUtf16(listBytes, MaxRequestBytes, list) || list.isEmpty())
        return false;
    bool ok = false;
    const int command = list.takeLast().toInt(&ok);
    if (!ok || command == 0)
        return false;
    // An echo needs something to echo; without it the request is malformed.
    if (command == CmdEcho && list.isEmpty())
        return false;
    aCommand = command;
    aParams = list;
    aData = aBlock.mid(LengthBytes + m);
    return true;
}

bool THostCmdProcessorThread::decodeRequest(quint32 aKeyHandle, QByteArray &aRequest, int &aCommand,
                                            QStringList &aParams, QByteArray &aData, const THold &aHold)
{
    const THold hold = aHold ? aHold : THold([](qint64) { return true; });
    // Decryption writes the plain blob beside the blob.
    if (!hold(aRequest.capacity() + aRequest.size()) || !TMyEncryptionQt::decryptData(aKeyHandle, aRequest))
        return false;
    const qint64 plain = aRequest.capacity();
    hold(plain);
    QByteArray block;
    const bool unpacked = TMyZLibCompressor::gzipDecompress(
        aRequest, block, std::size_t(inflateBound(aRequest.size())),
        [&hold, plain](std::size_t held, std::size_t next) { return hold(plain + qint64(held) + qint64(next)); });
    aRequest.clear();
    if (!unpacked)
        return false;
    qint64 peak = 0;
    qint64 after = 0;
    parseBytes(block, peak, after);
    if (!hold(block.capacity() + peak) || !parseRequestBlock(block, aCommand, aParams, aData))
        return false;
    block.clear();
    hold(listBytes(aParams) + aData.capacity());
    return true;
}

qint64 THostCmdProcessorThread::listBytes(const QStringList &aList)
{
    qint64 bytes = 0;
    for (const QString &s : aList)
        bytes += 2 * qint64(s.size()) + TCommonUtils::StringListEntryOverheadBytes;
    return bytes;
}

QByteArray THostCmdProcessorThread::buildReplyBlock(const QStringList &aOutParams, int aResult,
                                                    const QByteArray &aOutData)
{
    // Written once into a block of its final size: the reply's texts are
    // not copied on their way into it.
    const QStringList list = replyList(aOutParams, aResult);
    const qint64 strings = TCommonUtils::stringListUtf16Size(list);
    QByteArray block(int(LengthBytes + strings + aOutData.size()), Qt::Uninitialized);
    qToLittleEndian<qint32>(qint32(strings), block.data());
    char *const at = TCommonUtils::writeStringListUtf16(list, block.data() + LengthBytes);
    std::copy(aOutData.constBegin(), aOutData.constEnd(), at);
    return block;
}

bool THostCmdProcessorThread::takeReply(quint32 aKeyHandle, QByteArray &aBlob, const THold &aHold)
{
    QStringList out;
    out.swap(fOutParams);
    QByteArray outData;
    outData.swap(fOutData);
    const qint64 blockBytes = LengthBytes + TCommonUtils::stringListUtf16Size(replyList(out, fResult)) + outData.size();
    if (!aHold(listBytes(out) + outData.capacity() + blockBytes))
        return false;
    QByteArray block = buildReplyBlock(out, fResult, outData);
    out.clear();
    outData.clear();
    if (!aHold(blockBytes + blockBytes + blockBytes / PackedRoomDivisor + PackedSlackBytes))
        return false;
    const bool packed = TMyZLibCompressor::gzipCompress(block, aBlob, ZlibLevel);
    block.clear();
    // Encryption writes the blob beside the packed block.
    return packed && aHold(aBlob.capacity() + aBlob.size() + SealSlackBytes) &&
           TMyEncryptionQt::encryptData(aKeyHandle, aBlob);
}

void THostCmdProcessorThread::doTransportCmd(TMySocketBase &aSocket, THostSession *aSession)
{
    if (!aSession)
        return;
    const quint32 key = aSession->fKeyHandle;
    int length = 0;
    if (!aSocket.readInt32(length, TByteOrder::Big) || length <= 0 || length > MaxRequestBytes)
        return;
    TCmdChannelCharge charge;
    const THold hold = [&charge](qint64 aBytes) {
        if (charge.set(aBytes))
            return true;
        qCDebug(lcHost) << "command channel ends: the command channels' memory budget is spent";
        return false;
    };
    QByteArray request;
    if (!readRequest(aSocket, length, request, hold))
        return;
    int command = 0;
    QStringList params;
    QByteArray data;
    if (!decodeRequest(key, request, command, params, data, hold))
        return;

    THostCmdProcessorThread worker(aSession->fId, command, params, data);
    // From here the command holds them.
    params.clear();
    data.clear();
    if (!TDescriptorLimit::startThread(worker))
        return;
    // The destructor of worker asks it to stop and waits for it.

    // A busy word goes out for every 500 ms the command is still running;
    // a command that ends sooner is answered at once.
    while (aSocket.fConnected && !aSocket.fTerminated && !worker.fDone) {
        if (worker.wait(BusyWordMs))
            break;
        if (worker.fDone)
            break;
        if (!aSocket.writeInt32(0, TByteOrder::Big))
            return;
    }
    if (!worker.fDone)
        return;
    // The request is let go before anything of the reply is written: a
    // Viewer that does not read the reply holds only the reply. The reply
    // is built before the first word of the answer, so that one past the
    // budget ends the channel without a word.
    worker.fParams.clear();
    worker.fData.clear();
    charge.set(listBytes(worker.fOutParams) + worker.fOutData.capacity());
    QByteArray reply;
    if (worker.fResult != 0 && !worker.takeReply(key, reply, hold))
        return;
    if (!aSocket.writeInt32(1, TByteOrder::Big))
        return;
    if (worker.fResult != 0) {
        // Only the reply stays, queued in the socket until it is taken.
        charge.set(reply.size());
        if (!aSocket.writeInt32(1, TByteOrder::Big) || !aSocket.writeInt32(reply.size(), TByteOrder::Big) ||
            !aSocket.writeData(std::move(reply)))
            return;
    } else {
        charge.set(0);
        if (!aSocket.writeInt32(-1, TByteOrder::Big))
            return;
    }

    const bool ackFollows = peerBuild(*aSession) >= AckFromBuild;
    QElapsedTimer sinceReply;
    sinceReply.start();
    if (!waitReplyTaken(aSocket, ackFollows ? -1 : NoAckWaitMs)) {
        endWithReplyQueued(aSocket);
        return;
    }
    charge.set(0);
    if (!ackFollows) {
        QThread::msleep(ulong(std::max<qint64>(0, NoAckWaitMs - sinceReply.elapsed())));
    } else {
        int ack = 0;
        aSocket.readInt32(ack, TByteOrder::Big);
    }
}

void THostCmdProcessorThread::run()
{
    if (fCommand == 0) {
        requestInterruption();
        return;
    }
    THostSession *session = TGlobalHost::fSessionManager.getSessionById(fSessionId, false);
    if (!session)
        return;
    switch (fCommand) {
    case CmdKeepAlive:
        session->refreshKeepAlive();
        fResult = CmdKeepAlive;
        break;
    case CmdEcho:
        fResult = CmdEcho;
        fOutParams.append(fParams.value(0));
        break;
    default:
        break;
    }
    fDone = true;
}
