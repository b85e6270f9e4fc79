/*
 * The supervisor's run() builds the input and output workers on its own stack, publishes them
 * under fLocker so that send, read and unsentBytes can reach them, then polls until the socket
 * drops or either worker stops, and finally stops both and keeps their error code. The input
 * worker reads length-prefixed frames, decodes each block into records and queues them for read().
 * The output worker gathers queued records into blocks, compresses and encrypts them, and writes
 * each block as one frame. Both workers share the TIOSynchronizer's socket locks and use the key
 * handle that the supervisor copies into them on every pass. send and read have no effect until
 * waitForInit() has returned true.
 */
#include "common/msg_transport_thread.h"

#include "common/my_encryption.h"
#include "common/tick_count.h"

#include <QMutexLocker>

using namespace kolvo::framed;

// ---------------------------------------------------------------------------
// Supervisor

TMsgTransportThread::TMsgTransportThread(TMySocketBase &socket, unsigned int keyHandle)
    : QThread(nullptr), fTransportSocket(&socket), fKeyHandle(keyHandle)
{
}

TMsgTransportThread::~TMsgTransportThread()
{
    // Asks run() to leave its loop, after which it stops and joins both workers; waiting here
    // keeps this object alive until run() has cleared fInputThread and fOutputThread.
    requestInterruption();
    wait();
}

bool TMsgTransportThread::waitForInit()
{
    // Polls every InitPollMs until run() has started both workers, and returns false if the
    // supervisor was asked to stop or ended before that point.
    while (!fInit) {
        if (isInterruptionRequested() || isFinished())
            break;
        QThread::msleep(InitPollMs);
    }
    return fInit;
}

void TMsgTransportThread::send(int code, QByteArray &payload)
{
    // Records given before run() starts or after it ends are dropped without notice.
    if (!isRunning() || isInterruptionRequested())
        return;
    QMutexLocker lock(&fLocker);
    // The pointer is null before run() publishes it and after run() clears it; holding the mutex
    // means a non-null pointer still points at the live worker on run()'s stack.
    if (fOutputThread)
        fOutputThread->addRecord(code, payload);
}

bool TMsgTransportThread::read(int &code, QByteArray &payload)
{
    if (isInterruptionRequested() || !isRunning())
        return false;
    QMutexLocker lock(&fLocker);
    // Returns false when nothing is queued, and also before the start or after the end of the
    // transport, so callers poll.
    if (!fInputThread)
        return false;
    return fInputThread->takeRecord(code, payload);
}

qint64 TMsgTransportThread::unsentBytes()
{
    qint64 pending = 0;
    {
        QMutexLocker lock(&fLocker);
        if (fOutputThread)
            pending = fOutputThread->pendingBytes();
    }
    // Example: 3000 bytes of records still waiting for a block plus 500 bytes in the socket's
    // write queue give 3500.
    return pending + fTransportSocket->queuedBytes();
}

void TMsgTransportThread::run()
{
    // The two workers share these socket locks: input reads frames under fReadLocker, and output
    // writes keep-alives under fWriteLocker.
    TIOSynchronizer sync;
    const unsigned int key = fKeyHandle;
    // The workers exist only while run() runs, which is why every access from other threads goes
    // through fLocker and a null check.
    TInputDataThread input(fTransportSocket, &sync, key, fUseZstd);
    TOutputDataThread output(fTransportSocket, &sync, key, fUseZstd);
    {
        QMutexLocker lock(&fLocker);
        fInputThread = &input;
        fOutputThread = &output;
    }
    input.start(QThread::InheritPriority);
    output.start(QThread::InheritPriority);
    // Set only after both start() calls, so waitForInit never reports a transport whose workers
    // were not started.
    fInit = true;

    // The input worker asks itself to stop when a frame length cannot be read, and that request
    // also ends this loop.
    for (;;) {
        if (isInterruptionRequested() || !fTransportSocket->fConnected || !input.isRunning()
            || !output.isRunning() || input.isInterruptionRequested() || output.isInterruptionRequested())
            break;
        // Copying the current key each pass means a key handle changed on the supervisor reaches
        // both workers within one SupervisorPassMs.
        const unsigned int k = fKeyHandle;
        input.fKeyHandle = k;
        output.fKeyHandle = k;
        QThread::msleep(SupervisorPassMs);
    }

    input.requestInterruption();
    output.requestInterruption();
    input.wait();
    output.wait();
    // The output's code is stored last, so it wins when both workers set one; 0 means the stream
    // ended without a specific cause.
    if (input.fErrorCode != 0)
        fErrorCode = input.fErrorCode.load();
    if (output.fErrorCode != 0)
        fErrorCode = output.fErrorCode.load();

    // Cleared under the lock before the stack workers are destroyed, so send and read can no
    // longer reach them.
    QMutexLocker lock(&fLocker);
    fInputThread = nullptr;
    fOutputThread = nullptr;
}

// ---------------------------------------------------------------------------
// Input

TMsgTransportThread::TInputDataThread::TInputDataThread(TMySocketBase *socket, TIOSynchronizer *sync,
                                                        unsigned int keyHandle, bool useZstd)
    : fSocket(socket), fSync(sync), fKeyHandle(keyHandle), fUseZstd(useZstd)
{
}

TMsgTransportThread::TInputDataThread::~TInputDataThread()
{
    requestInterruption();
    wait();
}

bool TMsgTransportThread::TInputDataThread::takeRecord(int &code, QByteArray &payload)
{
    QMutexLocker lock(&fLocker);
    if (fRecords.isEmpty())
        return false;
    auto rec = fRecords.takeFirst();
    // Keeps fRecordsCost equal to the cost of what is still queued, and run() uses that cost to
    // decide whether to read more.
    fRecordsCost -= recordCost(rec.second.size());
    code = rec.first;
    payload = rec.second;
    return true;
}

// False ends the thread. gotFrame tells whether a length arrived at all; an
// empty block with gotFrame set is a keep-alive.
bool TMsgTransportThread::TInputDataThread::readFrame(QByteArray &block, bool &gotFrame)
{
    gotFrame = false;
    block.clear();
    // Held across the wait, the length and the body, so one frame is always read whole by one
    // thread.
    QMutexLocker lock(&fSync->fReadLocker);
    // No data within DataWaitMs is not an error: gotFrame stays false and run() checks its
    // watchdog again.
    if (!fSocket->checkForDataOnSource(DataWaitMs))
        return true;
    long long length = 0;
    // An unreadable length stops this thread without setting an error code.
    if (!fSocket->readInt64(length, TByteOrder::Big)) {
        requestInterruption();
        return false;
    }
    gotFrame = true;
    // A length refused by the frame check ends the stream with ErrorFrameTooLong before any of its
    // body is read.
    switch (checkFrameLength(length)) {
    case TFrameLength::KeepAlive:
        return true;
    case TFrameLength::TooLong:
        fErrorCode = ErrorFrameTooLong;
        return false;
    case TFrameLength::Block:
        break;
    }
    return fSocket->readData(length, block);
}

void TMsgTransportThread::TInputDataThread::run()
{
    qint64 lastFrame = TTickCount::getTickCount();
    while (!isInterruptionRequested() && fSocket->fConnected && !fSocket->fTerminated
           && !fSocket->isInterruptionRequested()) {
        // Keep-alives from the peer's output thread reset this timer, so only a link that carries
        // nothing at all for FrameWatchdogMs ends with ErrorNoFrame.
        if (TTickCount::getTickCount() - lastFrame > FrameWatchdogMs) {
            requestInterruption();
            fErrorCode = ErrorNoFrame;
            return;
        }
        qint64 room;
        {
            QMutexLocker lock(&fLocker);
            // Example: with the 16 MiB bound and 9 MiB queued, room is 7 MiB, which is below the 8
            // MiB threshold, so no frame is read until the reader takes records.
            room = MaxQueuedRecordCost - fRecordsCost;
        }
        if (room < MaxQueuedRecordCost - MaxBlockRecordCost) {
            // The reader is behind: the peer waits, and its silence meanwhile
            // is not its own.
            QThread::msleep(DataWaitMs);
            lastFrame = TTickCount::getTickCount();
            continue;
        }
        QByteArray block;
        bool gotFrame = false;
        if (!readFrame(block, gotFrame))
            return;
        // Nothing arrived; loop again to recheck the watchdog and the stop conditions.
        if (!gotFrame)
            continue;
        // Any frame resets the watchdog, a keep-alive included.
        lastFrame = TTickCount::getTickCount();
        if (block.isEmpty())
            continue;
        TRecords records;
        // room bounds what the decoded records may cost, so a block that would overflow the queue
        // is refused instead of being queued; the key used is the one the supervisor copied in
        // last.
        switch (decodeBlock(block, fKeyHandle, fUseZstd, records, room)) {
        case TBlockError::None:
            break;
        case TBlockError::Crypto:
            fErrorCode = ErrorCrypto;
            return;
        case TBlockError::BadBlock:
            fErrorCode = ErrorBadBlock;
            return;
        case TBlockError::Compression:
            // Ends the stream without a code of its own.
            return;
        }
        {
            QMutexLocker lock(&fLocker);
            // Cost is added with the same recordCost that takeRecord subtracts, so the running
            // total stays exact.
            for (const auto &rec : qAsConst(records))
                fRecordsCost += recordCost(rec.second.size());
            fRecords.append(records);
        }
        if (isInterruptionRequested())
            return;
    }
}

// ---------------------------------------------------------------------------
// Output

TMsgTransportThread::TOutputDataThread::TOutputDataThread(TMySocketBase *socket, TIOSynchronizer *sync,
                                                          unsigned int keyHandle, bool useZstd)
    : fSocket(socket), fSync(sync), fKeyHandle(keyHandle), fUseZstd(useZstd)
{
}

TMsgTransportThread::TOutputDataThread::~TOutputDataThread()
{
    requestInterruption();
    wait();
}

void TMsgTransportThread::TOutputDataThread::addRecord(int code, const QByteArray &payload)
{
    // A worker that has ended or is stopping would never send these records.
    if (isFinished() || isInterruptionRequested())
        return;
    // A record that cannot fit in any block could never be read by a peer.
    if (RecordHeaderBytes + qint64(payload.size()) > MaxBlockBytes || recordCost(payload.size()) > MaxBlockRecordCost)
        return;
    // The record is encoded outside the lock, so only the append is serialized.
    QByteArray rec = recordBytes(code, payload);
    QMutexLocker lock(&fLocker);
    fPendingBytes += rec.size();
    fPending.append(rec);
    // The semaphore never holds more than one permit, so many records added between passes wake
    // run() once.
    if (fSemaphore.available() == 0)
        fSemaphore.release();
}

qint64 TMsgTransportThread::TOutputDataThread::pendingBytes()
{
    QMutexLocker lock(&fLocker);
    return fPendingBytes;
}

QByteArray TMsgTransportThread::TOutputDataThread::takeBlock()
{
    QMutexLocker lock(&fLocker);
    QByteArray block;
    qint64 size = 0;
    qint64 cost = 0;
    int n = 0;
    // Takes the longest prefix of the queue that fits both bounds; e.g. records of 5 and 4 MiB
    // against the 8 MiB cost bound put only the first into this block.
    while (n < fPending.size() && size + fPending[n].size() <= MaxBlockBytes &&
           cost + fPending[n].size() + RecordOverheadBytes <= MaxBlockRecordCost) {
        size += fPending[n].size();
        cost += fPending[n++].size() + RecordOverheadBytes;
    }
    fPendingBytes -= size;
    // A single record is handed over as it is, without building a new array.
    if (n == 1) {
        block = fPending.takeFirst();
    } else {
        block.reserve(int(size));
        for (int i = 0; i < n; ++i)
            block.append(fPending.takeFirst());
    }
    // What did not fit goes out in the next pass without waiting.
    if (!fPending.isEmpty() && fSemaphore.available() == 0)
        fSemaphore.release();
    return block;
}

void TMsgTransportThread::TOutputDataThread::run()
{
    // After KeepAlivePasses waits of up to OutputWaitMs each, a zero length goes out as a
    // keep-alive, roughly every 2 seconds on an idle link, well inside the peer's FrameWatchdogMs.
    int passes = 0;
    while (fSocket->fConnected && !fSocket->fTerminated && !fSocket->isInterruptionRequested()) {
        // The result is ignored: takeBlock below decides whether there is anything to send.
        fSemaphore.tryAcquire(1, OutputWaitMs);
        if (passes < KeepAlivePasses) {
            ++passes;
        } else {
            QMutexLocker lock(&fSync->fWriteLocker);
            if (!fSocket->writeInt64(0, TByteOrder::Big))
                return;
            passes = 0;
        }
        QByteArray block = takeBlock();
        if (block.isEmpty()) {
            if (isInterruptionRequested())
                return;
            continue;
        }
        QByteArray packed = compressBlock(block, fUseZstd);
        block.clear();
        // An empty result means compression failed, and that ends the stream.
        if (packed.isEmpty())
            return;
        // Key 0 sends the compressed block unencrypted.
        const unsigned int key = fKeyHandle;
        if (key != 0 && !TMyEncryptionQt::encryptData(key, packed)) {
            fErrorCode = ErrorCrypto;
            return;
        }
        // The length goes out first and then the body, in the order readFrame expects; a failed
        // write ends this worker, and the supervisor notices.
        if (!fSocket->writeInt64(packed.size(), TByteOrder::Big) || !fSocket->writeData(packed))
            return;
        // A data frame counts as traffic, so the keep-alive count starts again from zero.
        passes = 0;
        if (isInterruptionRequested())
            return;
    }
}
