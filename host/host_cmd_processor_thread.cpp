#include "host/host_cmd_processor_thread.h"

#include "common/compression.h"
#include "common/descriptor_limit.h"
#include "common/my_encryption.h"
#include "common/my_socket_base.h"
#include "host/global/global_host.h"
#include "host/host_log.h"
#include "host/records/host_session_manager.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QtEndian>

namespace {
constexpr int LengthBytes = 4;

static_assert(TCmdChannelCharge::BudgetBytes >=
                  THostCmdProcessorThread::requestCharge(THostCmdProcessorThread::MaxRequestBytes),
              "the command channels' budget always has room for one largest request");

QMutex gBudgetLocker;
qint64 gBudgetHeld = 0;

qint32 peerBuild(THostSession &aSession)
{
    QMutexLocker lock(aSession.fPeerVersion.fMutex);
    return aSession.fPeerVersion.fVersion;
}

// The request blob, taken in pieces: the socket holds at most a piece and
// its read-ahead besides the blob.
bool readRequest(TMySocketBase &aSocket, int aLength, QByteArray &aRequest)
{
    aRequest.clear();
    aRequest.reserve(aLength);
    while (aRequest.size() < aLength) {
        QByteArray piece;
        if (!aSocket.readData(std::min<qint64>(aLength - aRequest.size(), THostCmdProcessorThread::RequestPieceBytes),
                              piece))
            return false;
        aRequest += piece;
    }
    return true;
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
    if (aBytes > fBytes && gBudgetHeld - fBytes + aBytes > BudgetBytes)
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
                                            QStringList &aParams, QByteArray &aData)
{
    if (!TMyEncryptionQt::decryptData(aKeyHandle, aRequest))
        return false;
    QByteArray block;
    const bool unpacked = TMyZLibCompressor::gzipDecompress(aRequest, block, std::size_t(inflateBound(aRequest.size())));
    aRequest.clear();
    return unpacked && parseRequestBlock(block, aCommand, aParams, aData);
}

QByteArray THostCmdProcessorThread::buildReplyBlock(const QStringList &aOutParams, int aResult,
                                                    const QByteArray &aOutData)
{
    QStringList list = aOutParams;
    list.append(QString::number(aResult));
    const QByteArray strings = TCommonUtils::saveTextAsStringListUtf16(list);
    QByteArray block(LengthBytes, '\0');
    qToLittleEndian<qint32>(strings.size(), block.data());
    block.reserve(LengthBytes + strings.size() + aOutData.size());
    block += strings;
    block += aOutData;
    return block;
}

bool THostCmdProcessorThread::takeReply(quint32 aKeyHandle, QByteArray &aBlob)
{
    QStringList out;
    out.swap(fOutParams);
    QByteArray outData;
    outData.swap(fOutData);
    QByteArray block = buildReplyBlock(out, fResult, outData);
    out.clear();
    outData.clear();
    const bool packed = TMyZLibCompressor::gzipCompress(block, aBlob, ZlibLevel);
    block.clear();
    return packed && TMyEncryptionQt::encryptData(aKeyHandle, aBlob);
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
    if (!charge.set(requestCharge(length))) {
        qCDebug(lcHost) << "command channel refused: the command channels' memory budget is spent";
        return;
    }
    QByteArray request;
    if (!readRequest(aSocket, length, request))
        return;
    int command = 0;
    QStringList params;
    QByteArray data;
    if (!decodeRequest(key, request, command, params, data))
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
    // Viewer that does not read the reply holds only the reply.
    worker.fParams.clear();
    worker.fData.clear();
    if (!aSocket.writeInt32(1, TByteOrder::Big))
        return;
    if (worker.fResult != 0) {
        QByteArray reply;
        if (!worker.takeReply(key, reply))
            return;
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
