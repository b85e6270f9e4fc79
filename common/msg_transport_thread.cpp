#include "common/msg_transport_thread.h"

#include "common/compression.h"
#include "common/my_encryption.h"
#include "common/tick_count.h"

#include <QMutexLocker>
#include <QtEndian>

namespace {

// The compressed form of one block, or an empty array on failure.
QByteArray compressBlock(const QByteArray &plain, bool useZstd)
{
    if (useZstd)
        return TZstdCompressionQt::compressData(plain, TMsgTransportThread::ZstdLevel);
    QByteArray out;
    if (!TMyZLibCompressor::gzipCompress(plain, out, TMsgTransportThread::ZlibLevel))
        return QByteArray();
    return out;
}

bool decompressBlock(const QByteArray &packed, QByteArray &plain, bool useZstd)
{
    const auto bound = std::size_t(TMsgTransportThread::MaxFrameLength);
    if (useZstd)
        return TZstdCompressionQt::decompressData(packed, plain, bound);
    return TMyZLibCompressor::gzipDecompress(packed, plain, bound);
}

} // namespace

// ---------------------------------------------------------------------------
// Received blocks

// Checks every record before any is handed out: a block that does not parse
// ends the stream rather than leaving a reader waiting for bytes that never come.
bool TMsgTransportThread::parseBlock(const QByteArray &plain, TRecords &records)
{
    records.clear();
    const char *p = plain.constData();
    qint64 left = plain.size();
    qint64 cost = 0;
    // First pass: lengths and cost only, so nothing is allocated for a block
    // that is refused.
    while (left > 0) {
        if (left < RecordHeaderBytes)
            return false;
        const qint64 length = qFromLittleEndian<qint64>(p + 4);
        if (length < 0 || length > left - RecordHeaderBytes)
            return false;
        cost += RecordHeaderBytes + RecordOverheadBytes + length;
        if (cost > MaxFrameLength)
            return false;
        p += RecordHeaderBytes + length;
        left -= RecordHeaderBytes + length;
    }
    p = plain.constData();
    left = plain.size();
    while (left > 0) {
        const int code = qFromLittleEndian<qint32>(p);
        const qint64 length = qFromLittleEndian<qint64>(p + 4);
        records.append(qMakePair(code, QByteArray(p + RecordHeaderBytes, int(length))));
        p += RecordHeaderBytes + length;
        left -= RecordHeaderBytes + length;
    }
    return true;
}

bool TMsgTransportThread::decodeFrame(QByteArray &block, unsigned int keyHandle, bool useZstd,
                                      TRecords &records, int &error)
{
    error = 0;
    if (keyHandle != 0 && !TMyEncryptionQt::decryptData(keyHandle, block)) {
        error = ErrorCrypto;
        return false;
    }
    QByteArray plain;
    const bool unpacked = decompressBlock(block, plain, useZstd);
    block.clear();
    if (!unpacked)
        return false;
    if (!parseBlock(plain, records)) {
        error = ErrorBadBlock;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Supervisor

TMsgTransportThread::TMsgTransportThread(TMySocketBase &socket, unsigned int keyHandle)
    : QThread(nullptr), fTransportSocket(&socket), fKeyHandle(keyHandle)
{
}

TMsgTransportThread::~TMsgTransportThread()
{
    requestInterruption();
    wait();
}

bool TMsgTransportThread::waitForInit()
{
    while (!fInit) {
        if (isInterruptionRequested() || isFinished())
            break;
        QThread::msleep(InitPollMs);
    }
    return fInit;
}

void TMsgTransportThread::send(int code, QByteArray &payload)
{
    if (!isRunning() || isInterruptionRequested())
        return;
    QMutexLocker lock(&fLocker);
    if (fOutputThread)
        fOutputThread->addRecord(code, payload);
}

bool TMsgTransportThread::read(int &code, QByteArray &payload)
{
    if (isInterruptionRequested() || !isRunning())
        return false;
    QMutexLocker lock(&fLocker);
    if (!fInputThread)
        return false;
    return fInputThread->takeRecord(code, payload);
}

void TMsgTransportThread::run()
{
    TIOSynchronizer sync;
    const unsigned int key = fKeyHandle;
    TInputDataThread input(fTransportSocket, &sync, key, fUseZstd);
    TOutputDataThread output(fTransportSocket, &sync, key, fUseZstd);
    {
        QMutexLocker lock(&fLocker);
        fInputThread = &input;
        fOutputThread = &output;
    }
    input.start(QThread::InheritPriority);
    output.start(QThread::InheritPriority);
    fInit = true;

    for (;;) {
        if (isInterruptionRequested() || !fTransportSocket->fConnected || !input.isRunning()
            || !output.isRunning() || input.isInterruptionRequested() || output.isInterruptionRequested())
            break;
        const unsigned int k = fKeyHandle;
        input.fKeyHandle = k;
        output.fKeyHandle = k;
        QThread::msleep(SupervisorPassMs);
    }

    input.requestInterruption();
    output.requestInterruption();
    input.wait();
    output.wait();
    if (input.fErrorCode != 0)
        fErrorCode = input.fErrorCode.load();
    if (output.fErrorCode != 0)
        fErrorCode = output.fErrorCode.load();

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
    QMutexLocker lock(&fSync->fReadLocker);
    if (!fSocket->checkForDataOnSource(DataWaitMs))
        return true;
    long long length = 0;
    if (!fSocket->readInt64(length, true)) {
        requestInterruption();
        return false;
    }
    gotFrame = true;
    if (length < 1)
        return true;
    if (length > MaxFrameLength) {
        fErrorCode = ErrorFrameTooLong;
        return false;
    }
    return fSocket->readData(length, block);
}

void TMsgTransportThread::TInputDataThread::run()
{
    qint64 lastFrame = TTickCount::getTickCount();
    while (!isInterruptionRequested() && fSocket->fConnected && !fSocket->fTerminated
           && !fSocket->isInterruptionRequested()) {
        if (TTickCount::getTickCount() - lastFrame > FrameWatchdogMs) {
            requestInterruption();
            fErrorCode = ErrorNoFrame;
            return;
        }
        QByteArray block;
        bool gotFrame = false;
        if (!readFrame(block, gotFrame))
            return;
        if (!gotFrame)
            continue;
        lastFrame = TTickCount::getTickCount();
        if (block.isEmpty())
            continue;
        TRecords records;
        int error = 0;
        if (!decodeFrame(block, fKeyHandle, fUseZstd, records, error)) {
            fErrorCode = error;
            return;
        }
        {
            QMutexLocker lock(&fLocker);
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
    if (isFinished() || isInterruptionRequested())
        return;
    // A record that cannot fit in any block could never be read by a peer.
    if (RecordHeaderBytes + qint64(payload.size()) > MaxBlockBytes)
        return;
    QByteArray rec(RecordHeaderBytes, Qt::Uninitialized);
    qToLittleEndian<qint32>(code, rec.data());
    qToLittleEndian<qint64>(payload.size(), rec.data() + 4);
    rec.append(payload);
    QMutexLocker lock(&fLocker);
    fPending.append(rec);
    if (fSemaphore.available() == 0)
        fSemaphore.release();
}

QByteArray TMsgTransportThread::TOutputDataThread::takeBlock()
{
    QMutexLocker lock(&fLocker);
    QByteArray block;
    qint64 size = 0;
    int n = 0;
    while (n < fPending.size() && size + fPending[n].size() <= MaxBlockBytes)
        size += fPending[n++].size();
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
    int passes = 0;
    while (fSocket->fConnected && !fSocket->fTerminated && !fSocket->isInterruptionRequested()) {
        fSemaphore.tryAcquire(1, OutputWaitMs);
        if (passes < KeepAlivePasses) {
            ++passes;
        } else {
            QMutexLocker lock(&fSync->fWriteLocker);
            if (!fSocket->writeInt64(0, true))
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
        if (packed.isEmpty())
            return;
        const unsigned int key = fKeyHandle;
        if (key != 0 && !TMyEncryptionQt::encryptData(key, packed)) {
            fErrorCode = ErrorCrypto;
            return;
        }
        if (!fSocket->writeInt64(packed.size(), true) || !fSocket->writeData(packed))
            return;
        passes = 0;
        if (isInterruptionRequested())
            return;
    }
}
