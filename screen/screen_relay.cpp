/*
 * Relays one screen channel between the Viewer's socket and a worker reached through an IPC
 * endpoint. The output thread opens a screen-kind connection, reads the worker's coded packets and
 * forwards frames, data and messages to the Viewer encrypted, pacing frames by the Viewer's
 * backlog and a frame credit. The input thread opens an input-kind connection, decrypts and
 * unpacks the Viewer's packets and passes input records, data and queued messages to the worker.
 * Both threads reconnect to the worker after a pause, and they share the synchronizer's locks and
 * credit.
 */
#include "screen/screen_relay.h"

#include "common/app_instance_thread.h"
#include "common/compression.h"
#include "common/my_encryption.h"
#include "common/my_socket_base.h"
#include "common/tick_count.h"
#include "screen/screen_log.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QtEndian>

namespace {

constexpr int ZstdLevel = 3;
constexpr int ZlibLevel = -1;

// The value is written as four big-endian bytes, the same order every integer on both wires uses
// here.
QByteArray int32BE(qint32 v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian<qint32>(v, b.data());
    return b;
}

// Prefixes the bytes with their length. For example, three bytes become 00 00 00 03 followed by
// those three bytes.
QByteArray block(const QByteArray &bytes)
{
    return int32BE(bytes.size()) + bytes;
}

// Hands every message of the send list, serialised, to pass, oldest first;
// each is deleted after its turn. False as soon as one fails.
template <typename TPass>
bool drainSendList(TScreenMsgManager &queue, TPass pass)
{
    while (queue.sendCount() > 0) {
        // Each message is owned here once taken. A failing one is already out of the list and is
        // deleted, while the later ones stay queued.
        std::unique_ptr<TMyMessage> msg(queue.sendMessageGet());
        if (!msg)
            continue;
        QByteArray bytes;
        if (!msg->serialize(bytes) || !pass(bytes))
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// TScreenRelayThread

TScreenRelayThread::TScreenRelayThread(TMySocketBase &aViewerSocket, QString aSessionId,
                                       TIOSynchronizer &aSynchronizer, TScreenMsgManager &aWorkerQueue,
                                       TScreenMsgManager &aViewerQueue, quint32 aControlSessionId, bool aUseZstd)
    : QThread(nullptr)
    , fSessionId(std::move(aSessionId))
    , fViewerSocket(aViewerSocket)
    , fSynchronizer(aSynchronizer)
    , fControlSessionId(aControlSessionId)
    , fUseZstd(aUseZstd)
    , fWorkerQueue(aWorkerQueue)
    , fViewerQueue(aViewerQueue)
{
}

TScreenRelayThread::~TScreenRelayThread()
{
    // The thread is joined before any member goes away, since run uses the sockets and queues
    // until it returns.
    requestInterruption();
    wait();
}

void TScreenRelayThread::setIpcName(const QString &aIpcName)
{
    // The name is read and written only under fIpcNameLocker, and ipcName returns a copy.
    QMutexLocker lock(&fIpcNameLocker);
    fIpcName = aIpcName;
}

QString TScreenRelayThread::ipcName()
{
    QMutexLocker lock(&fIpcNameLocker);
    return fIpcName;
}

bool TScreenRelayThread::takeSessionKey()
{
    quint32 handle = 0;
    // A missing callback, a failed call or a handle of 0 all count as having no key.
    if (!fSessionView.fKeyHandle || !fSessionView.fKeyHandle(handle) || handle == 0)
        return false;
    fKeyHandle = handle;
    return true;
}

bool TScreenRelayThread::sessionLive()
{
    // A session view without an fIsLive callback counts as not live.
    return fSessionView.fIsLive && fSessionView.fIsLive();
}

bool TScreenRelayThread::pause(int aMs)
{
    // Sleeps in PauseSliceMs steps and checks for a stop before each one. If the slice were 100
    // ms, aMs 250 would sleep three times, 300 ms in all.
    for (int slept = 0; slept < aMs; slept += PauseSliceMs) {
        if (isInterruptionRequested())
            return false;
        QThread::msleep(PauseSliceMs);
    }
    return !isInterruptionRequested();
}

void TScreenRelayThread::dropWorker()
{
    if (!fWorkerSocket)
        return;
    // The socket is terminated and its thread joined before it is freed.
    fWorkerSocket->myTerminate();
    fWorkerSocket->wait();
    fWorkerSocket.reset();
}

bool TScreenRelayThread::workerUp() const
{
    return fWorkerSocket && fWorkerSocket->isConnected() && !fWorkerSocket->isTerminated();
}

bool TScreenRelayThread::connectWorker(const QByteArray &aOpening)
{
    // An existing socket is dropped, then a pause follows before the new attempt, so a failing
    // worker is not retried at once. The result is false when a stop came during the pause.
    if (fWorkerSocket) {
        dropWorker();
        if (!pause(ReconnectPauseMs))
            return false;
    }
    fWorkerSocket = std::make_unique<TIpcSocket>();
    // The endpoint is derived from the IPC name at each connect, so a name set meanwhile applies
    // to the next connection.
    fWorkerSocket->fHost = TAppInstanceThread::processEndpointName(ipcName());
    fWorkerSocket->fConnectTimeout = WorkerConnectMs;
    fWorkerSocket->start(QThread::InheritPriority);
    // On failure the new socket stays in fWorkerSocket until the next connect or the end of run
    // drops it.
    if (!fWorkerSocket->waitConnected(WorkerConnectMs))
        return false;
    return fWorkerSocket->writeData(aOpening);
}

bool TScreenRelayThread::compress(const QByteArray &aIn, QByteArray &aOut) const
{
    // The codec is fixed for the session at construction. An empty result counts as a failure for
    // either codec.
    if (fUseZstd) {
        aOut = TZstdCompressionQt::compressData(aIn, ZstdLevel);
        return !aOut.isEmpty();
    }
    return TMyZLibCompressor::gzipCompress(aIn, aOut, ZlibLevel) && !aOut.isEmpty();
}

// ---------------------------------------------------------------------------
// TScreenOutputThread

TScreenOutputThread::TScreenOutputThread(TVersion &aPeerVersion, TMySocketBase &aViewerSocket, QString aSessionId,
                                         TIOSynchronizer &aSynchronizer, TScreenMsgManager &aWorkerQueue,
                                         TScreenMsgManager &aViewerQueue, quint32 aControlSessionId, bool aUseZstd,
                                         bool aUseVpx)
    : TScreenRelayThread(aViewerSocket, std::move(aSessionId), aSynchronizer, aWorkerQueue, aViewerQueue,
                         aControlSessionId, aUseZstd)
    , fUseVpx(aUseVpx)
{
    fPeerVersion.assign(aPeerVersion);
}

TScreenOutputThread::~TScreenOutputThread()
{
    requestInterruption();
    wait();
}

bool TScreenOutputThread::getTermSessionParameters(const QString &aEndpoint, TXmlRspConfigMsg &aOut)
{
    // A short-lived socket of its own, separate from the worker connection; it is terminated and
    // joined whether or not the query worked.
    TIpcSocket socket;
    socket.fHost = aEndpoint;
    socket.fConnectTimeout = TermSessionConnectMs;
    socket.start(QThread::InheritPriority);
    QByteArray bytes;
    const bool ok = socket.waitConnected(TermSessionConnectMs) &&
                    socket.writeInt32(TWorkerWire::KindTermSessionInfo, TByteOrder::Big) &&
                    readTermSessionAnswer(socket, bytes);
    // aOut is filled only when every step succeeded.
    if (ok)
        aOut.unSerialize(bytes);
    socket.myTerminate();
    socket.wait();
    return ok;
}

bool TScreenOutputThread::readTermSessionAnswer(TMySocketBase &aSocket, QByteArray &aBytes)
{
    int n = 0;
    // The answer's length must lie in 1..MaxTermSessionInfoBytes, exactly that many bytes must
    // arrive, and a 0 is written back as the acknowledgement.
    return aSocket.readInt32(n, TByteOrder::Big) && n >= 1 && n <= TWorkerWire::MaxTermSessionInfoBytes &&
           aSocket.readData(n, aBytes) && aBytes.size() == n && aSocket.writeInt32(0, TByteOrder::Big);
}

TScreenOutputThread::TWorkerBlock TScreenOutputThread::readWorkerBlock(TMySocketBase &aSocket, qint32 aCode,
                                                                       QByteArray &aBytes)
{
    int n = 0;
    if (!aSocket.readInt32(n, TByteOrder::Big))
        return TWorkerBlock::Lost;
    // Frames get their own size limit; data and messages share MaxMessageBytes.
    const int max = aCode == TWorkerWire::ScreenFrame ? TWorkerWire::MaxFrameBytes : TWorkerWire::MaxMessageBytes;
    if (n > max) {
        qCDebug(lcScreen) << "worker packet of" << n << "bytes refused";
        return TWorkerBlock::Lost;
    }
    // A zero or negative length reads no bytes and sends no acknowledgement; only a full block is
    // acknowledged with 1.
    if (n < 1)
        return TWorkerBlock::Empty;
    if (!aSocket.readData(n, aBytes) || aBytes.size() != n || !aSocket.writeInt32(1, TByteOrder::Big))
        return TWorkerBlock::Lost;
    return TWorkerBlock::Block;
}

void TScreenOutputThread::setRspConfig(const QByteArray &aXml)
{
    fRspConfig.readFromPeer(aXml);
}

QByteArray TScreenOutputThread::rspConfigBytes()
{
    QByteArray bytes;
    fRspConfig.serialize(bytes);
    return bytes;
}

QByteArray TScreenOutputThread::kindScreenOpening()
{
    QByteArray version;
    fPeerVersion.serialize(version);
    // The opening consists of the kind, the control session id, the response config and the peer
    // version as length-prefixed blocks, and then the zstd and VPX flags, each as a big-endian
    // int32.
    return int32BE(TWorkerWire::KindScreen) + int32BE(qint32(fControlSessionId)) + block(rspConfigBytes()) +
           block(version) + int32BE(fUseZstd ? 1 : 0) + int32BE(fUseVpx ? 1 : 0);
}

bool TScreenOutputThread::writeViewerCode(qint32 aCode)
{
    // Every write to the Viewer socket here takes fWriteLocker, so a code and a packet never
    // interleave. The bytes are counted for the backlog watch.
    QMutexLocker lock(&fSynchronizer.fWriteLocker);
    if (!fViewerSocket.writeInt32(aCode, TByteOrder::Big))
        return false;
    fBacklogWatch.written(sizeof(qint32));
    return true;
}

bool TScreenOutputThread::writeViewerPacket(qint32 aCode, const QByteArray &aPlain, bool aCompress)
{
    QByteArray blob;
    if (aCompress) {
        if (!compress(aPlain, blob))
            return false;
    } else {
        blob = aPlain;
    }
    if (!TMyEncryptionQt::encryptData(fKeyHandle, blob))
        return false;
    const QByteArray packet = int32BE(aCode) + block(blob);
    QMutexLocker lock(&fSynchronizer.fWriteLocker);
    if (!fViewerSocket.writeData(packet))
        return false;
    fBacklogWatch.written(packet.size());
    return true;
}

bool TScreenOutputThread::sendFrameData(const QByteArray &aFrame)
{
    if (!writeViewerCode(TScreenWire::OutFrameFollows))
        return false;
    // Newer Viewers take the whole frame as a single packet.
    if (fPeerVersion.fVersion > TScreenWire::LastChunkedViewerBuild)
        return writeViewerPacket(TScreenWire::OutFrameData, aFrame, false);
    // Older Viewers take chunks of whole records. A header or body that runs
    // past the buffer's end goes out as the rest of the buffer, never beyond.
    const qint64 size = aFrame.size();
    qint64 pos = 0;
    qint64 chunkStart = 0;
    while (pos < size) {
        qint64 end = size;
        if (size - pos >= TScreenWire::FrameRecordHeaderBytes) {
            const qint32 body =
                qFromLittleEndian<qint32>(aFrame.constData() + pos + TScreenWire::FrameRecordBodyLengthOffset);
            // A negative body counts as 0, so each step moves pos forward by at least the header's
            // bytes or to the end of the buffer.
            const qint64 recordEnd = pos + TScreenWire::FrameRecordHeaderBytes + (body > 0 ? body : 0);
            end = qMin(recordEnd, size);
        }
        pos = end;
        // A chunk goes out once it passes ChunkBytes or the buffer ends, so it may pass ChunkBytes
        // by up to one record. With ChunkBytes 1000 and 400-byte records, the chunks would hold
        // 1200 bytes each.
        if (pos - chunkStart > TScreenWire::ChunkBytes || pos >= size) {
            if (!writeViewerPacket(TScreenWire::OutFrameData, aFrame.mid(int(chunkStart), int(pos - chunkStart)),
                                   false))
                return false;
            chunkStart = pos;
        }
    }
    return true;
}

bool TScreenOutputThread::drainViewerQueue()
{
    return drainSendList(fViewerQueue, [this](const QByteArray &bytes) {
        // Viewer-bound messages are always compressed.
        return writeViewerPacket(TScreenWire::OutMessage, bytes, true);
    });
}

bool TScreenOutputThread::backlogAcceptable()
{
    const qint64 backlog = fViewerSocket.queuedBytes();
    // look runs before the size test, so the watch is updated on every call even when the backlog
    // is too large.
    const bool shrinking = fBacklogWatch.look(backlog, TTickCount::getTickCount());
    if (backlog > MaxBacklogBytes) {
        qCDebug(lcScreen) << "screen channel ends: the Viewer's backlog passed" << MaxBacklogBytes << "bytes";
        return false;
    }
    if (!shrinking) {
        qCDebug(lcScreen) << "screen channel ends: the Viewer's backlog has not shrunk for" << BacklogStallMs << "ms";
        return false;
    }
    return true;
}

bool TScreenOutputThread::waitForBacklog()
{
    QElapsedTimer t;
    t.start();
    // The loop polls until the backlog is at or below BacklogWaitBytes, BacklogDrainWaitMs has
    // passed, or a stop comes. After a timeout the frame still goes out if the backlog is under
    // the maximum and still shrinking.
    while (fViewerSocket.queuedBytes() > BacklogWaitBytes && t.elapsed() < BacklogDrainWaitMs &&
           !isInterruptionRequested())
        QThread::msleep(BacklogPollMs);
    return backlogAcceptable();
}

void TScreenOutputThread::run()
{
    // Without a key nothing can be encrypted, so the thread marks itself stopped and returns
    // before any worker connection.
    if (!takeSessionKey()) {
        requestInterruption();
        return;
    }
    fBacklogWatch.start(TTickCount::getTickCount());
    bool reconnect = true;
    while (!isInterruptionRequested()) {
        // A failed connect leaves reconnect true, so the next round drops the socket, pauses and
        // tries again.
        if (reconnect)
            reconnect = !connectWorker(kindScreenOpening());
        // The backlog is judged in every round, even in rounds that carry no frame.
        if (isInterruptionRequested() || !backlogAcceptable())
            break;
        int code = 0;
        if (reconnect || !fWorkerSocket->readInt32(code, TByteOrder::Big)) {
            // The Viewer hears "no frame" for every failed read meanwhile.
            if (!writeViewerCode(TScreenWire::OutNoFrame))
                break;
            reconnect = true;
            continue;
        }
        if (code == TWorkerWire::ScreenIdle) {
            if (!writeViewerCode(TScreenWire::OutNoFrame))
                break;
        } else if (code == TWorkerWire::ScreenFrame || code == TWorkerWire::ScreenData ||
                   code == TWorkerWire::ScreenMessage) {
            QByteArray bytes;
            const TWorkerBlock got = readWorkerBlock(*fWorkerSocket, code, bytes);
            // A lost block only sets a reconnect; nothing is sent to the Viewer for this code.
            if (got == TWorkerBlock::Lost) {
                reconnect = true;
                continue;
            }
            // An empty frame becomes "no frame" for the Viewer, while empty data and empty
            // messages are dropped.
            if (got == TWorkerBlock::Empty) {
                if (code == TWorkerWire::ScreenFrame && !writeViewerCode(TScreenWire::OutNoFrame))
                    break;
                continue;
            }
            if (code == TWorkerWire::ScreenFrame) {
                // A frame waits for the backlog first; a failure here or in sending ends the
                // channel.
                if (!waitForBacklog() || !sendFrameData(bytes))
                    break;
                bytes.clear();
                // Taken after the frame went out; without an acknowledgement
                // the stream slows to one frame per wait.
                fSynchronizer.fFrameCredit.tryAcquire(1, CreditWaitMs);
            } else if (code == TWorkerWire::ScreenData) {
                if (!writeViewerPacket(TScreenWire::OutData, bytes, true))
                    break;
            } else {
                // Worker messages go to the receive list of fWorkerQueue, which then owns them.
                auto *msg = new TMyMessage();
                msg->unSerialize(bytes);
                fWorkerQueue.receiveMessageAdd(msg);
            }
        }
        // Queued Viewer messages are flushed after every worker code, including "idle".
        if (!drainViewerQueue())
            break;
    }
    // The worker socket is dropped on every way out of the loop.
    dropWorker();
}

// ---------------------------------------------------------------------------
// TViewerBacklogWatch

void TViewerBacklogWatch::start(qint64 aNow)
{
    fLastBacklog = 0;
    fWrittenSinceLook = 0;
    fLastShrink = aNow;
}

bool TViewerBacklogWatch::look(qint64 aBacklog, qint64 aNow)
{
    // What is left of the last look's backlog (a TLS socket's own bytes only
    // make it look larger).
    const qint64 left = aBacklog - fWrittenSinceLook;
    fWrittenSinceLook = 0;
    if (aBacklog == 0 || left < fLastBacklog)
        fLastShrink = aNow;
    fLastBacklog = aBacklog;
    // The result is false once fStallMs passes with no shrink and no empty backlog.
    return aBacklog == 0 || aNow - fLastShrink < fStallMs;
}

// ---------------------------------------------------------------------------
// TScreenInputThread

TScreenInputThread::TScreenInputThread(TMySocketBase &aViewerSocket, QString aSessionId,
                                       TIOSynchronizer &aSynchronizer, TScreenMsgManager &aWorkerQueue,
                                       TScreenMsgManager &aViewerQueue, quint32 aControlSessionId, bool aUseZstd)
    : TScreenRelayThread(aViewerSocket, std::move(aSessionId), aSynchronizer, aWorkerQueue, aViewerQueue,
                         aControlSessionId, aUseZstd)
{
}

TScreenInputThread::~TScreenInputThread()
{
    requestInterruption();
    wait();
}

bool TScreenInputThread::passToWorker(qint32 aCode, const QByteArray &aBytes)
{
    // The worker must be connected and not terminated. Each block waits for a four-byte echo whose
    // value is ignored.
    if (!workerUp())
        return false;
    int echo = 0;
    return fWorkerSocket->writeData(int32BE(aCode) + block(aBytes)) &&
           fWorkerSocket->readInt32(echo, TByteOrder::Big);
}

bool TScreenInputThread::drainWorkerQueue()
{
    return drainSendList(fWorkerQueue,
                         [this](const QByteArray &bytes) { return passToWorker(TWorkerWire::InputMessage, bytes); });
}

bool TScreenInputThread::readViewerBlob(qint32 aLength, int aMax, QByteArray &aBytes)
{
    // A length above aMax is refused before any byte is read.
    return aLength <= aMax && fViewerSocket.readData(aLength, aBytes);
}

TScreenInputThread::TStep TScreenInputThread::handleViewerPacket(qint32 aCode, bool &aInputDisabled)
{
    int n = 0;
    QByteArray bytes;
    switch (aCode) {
    case TScreenWire::InInput: {
        if (!fViewerSocket.readInt32(n, TByteOrder::Big))
            return TStep::End;
        if (n <= 0)
            return TStep::Go;
        if (!readViewerBlob(n, TScreenWire::MaxInputBytes, bytes))
            return TStep::End;
        // When input is disabled the block is still read and then dropped, so the next code is
        // read from the right place.
        if (aInputDisabled)
            return TStep::Go;
        QByteArray records;
        if (!TMyEncryptionQt::decryptData(fKeyHandle, bytes))
            return TStep::End;
        const bool unpacked = fUseZstd
                                  ? TZstdCompressionQt::decompressData(bytes, records, TScreenWire::MaxInputBytes)
                                  : TMyZLibCompressor::gzipDecompress(bytes, records, TScreenWire::MaxInputBytes);
        if (!unpacked)
            return TStep::End;
        // The session is checked after unpacking, just before anything reaches the worker.
        if (!sessionLive())
            return TStep::End;
        // An empty block gets no echo from the worker: nothing to pass.
        if (records.isEmpty())
            return TStep::Go;
        // A worker failure asks for a reconnect and keeps the Viewer.
        return passToWorker(TWorkerWire::InputRecords, records) ? TStep::Go : TStep::Reconnect;
    }
    case TScreenWire::InStop:
        return TStep::End;
    case TScreenWire::InDisableInput:
        if (!fViewerSocket.readInt32(n, TByteOrder::Big))
            return TStep::End;
        // Any non-zero value disables input, and 0 enables it again.
        aInputDisabled = n != 0;
        return TStep::Go;
    case TScreenWire::InKeepAlive:
        // The keep-alive's int32 is read and discarded.
        return fViewerSocket.readInt32(n, TByteOrder::Big) ? TStep::Go : TStep::End;
    case TScreenWire::InFrameAck:
        // Never above the starting credit.
        if (fSynchronizer.fFrameCredit.available() <= 1)
            fSynchronizer.fFrameCredit.release();
        return TStep::Go;
    case TScreenWire::InMessage: {
        if (!fViewerSocket.readInt32(n, TByteOrder::Big))
            return TStep::End;
        if (n < 1)
            return TStep::Go;
        if (!readViewerBlob(n, TScreenWire::MaxMessageBytes, bytes) ||
            !TMyEncryptionQt::decryptData(fKeyHandle, bytes))
            return TStep::End;
        // The receive list of fViewerQueue owns the message from here on.
        auto *msg = new TMyMessage();
        msg->unSerialize(bytes);
        fViewerQueue.receiveMessageAdd(msg);
        return TStep::Go;
    }
    case TScreenWire::InData:
        if (!fViewerSocket.readInt32(n, TByteOrder::Big))
            return TStep::End;
        if (n <= 0)
            return TStep::Go;
        if (!readViewerBlob(n, TScreenWire::MaxMessageBytes, bytes) ||
            !TMyEncryptionQt::decryptData(fKeyHandle, bytes) || !sessionLive())
            return TStep::End;
        return passToWorker(TWorkerWire::InputData, bytes) ? TStep::Go : TStep::Reconnect;
    default:
        return TStep::Go;
    }
}

void TScreenInputThread::run()
{
    // The first keep-alive to the worker goes out WorkerKeepAliveMs after start.
    qint64 lastKeepAlive = TTickCount::getTickCount();
    if (!takeSessionKey()) {
        requestInterruption();
        return;
    }
    bool inputDisabled = false;
    bool reconnect = true;
    qint64 lastViewerData = lastKeepAlive;
    // The loop also ends as soon as the session view reports the session not live.
    while (!isInterruptionRequested() && sessionLive()) {
        if (reconnect) {
            // The input opening carries only the kind and the control session id.
            const QByteArray opening = int32BE(TWorkerWire::KindInput) + int32BE(qint32(fControlSessionId));
            reconnect = !connectWorker(opening);
            if (isInterruptionRequested())
                break;
        }
        // While the worker is away the Viewer is still read, so that its stop
        // and its going away are seen at once.
        if (!reconnect) {
            if (!drainWorkerQueue()) {
                reconnect = true;
                continue;
            }
            // The keep-alive waits for the worker's echo; a failed write or read starts a
            // reconnect.
            if (TTickCount::getTickCount() - lastKeepAlive >= WorkerKeepAliveMs) {
                int echo = 0;
                if (!fWorkerSocket->writeInt32(TWorkerWire::InputKeepAlive, TByteOrder::Big) ||
                    !fWorkerSocket->readInt32(echo, TByteOrder::Big)) {
                    reconnect = true;
                    continue;
                }
                lastKeepAlive = TTickCount::getTickCount();
            }
        }
        // Silence ends the thread when the socket has ended or when no data has come for
        // ViewerSilenceMs.
        if (!fViewerSocket.checkForDataOnSource(ViewerPollMs)) {
            if (fViewerSocket.isTerminated() || fViewerSocket.isFinished())
                break;
            if (TTickCount::getTickCount() - lastViewerData >= ViewerSilenceMs)
                break;
            continue;
        }
        lastViewerData = TTickCount::getTickCount();
        // The read lock is held while the whole packet is read and handled, and it is released at
        // the end of this round.
        QMutexLocker lock(&fSynchronizer.fReadLocker);
        int code = 0;
        if (!fViewerSocket.readInt32(code, TByteOrder::Big))
            break;
        const TStep step = handleViewerPacket(code, inputDisabled);
        if (step == TStep::End)
            break;
        if (step == TStep::Reconnect)
            reconnect = true;
    }
    qCDebug(lcScreen) << "TScreenInputThread finished";
    dropWorker();
}
