#include "common/my_socket_base.h"

#include "common/tick_count.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QLocalSocket>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTimer>
#include <QtEndian>

#include <poll.h>

// ---------------------------------------------------------------------------
// Helper in the socket thread. Writes are carried out even after a terminate
// request: a write that was accepted is owed to the peer.

void TInvokeHelperSocketBase::writeData(QByteArray data)
{
    if (!fSocket)
        return;
    const qint64 size = data.size();
    fSocket->internalWriteData(data);
    // The device's count first: a writer watching queuedBytes() must never
    // see the bytes in neither count.
    fSocket->noteDeviceBacklog();
    fSocket->fQueuedCallBytes -= size;
}

void TInvokeHelperSocketBase::doHandshake()
{
    if (fSocket && !fSocket->fTerminated)
        fSocket->internalDoHandshake();
}

void TInvokeHelperSocketBase::flush()
{
    if (fSocket && !fSocket->fTerminated)
        fSocket->internalFlush();
}

void TInvokeHelperSocketBase::resumeReadData()
{
    if (fSocket && !fSocket->fTerminated)
        fSocket->readyReadHandler();
}

void TInvokeHelperSocketBase::setDeviceReadBufferSize(qint64 size)
{
    if (fSocket)
        fSocket->setDeviceBufferSize(size);
}

// ---------------------------------------------------------------------------

TMySocketBase::TMySocketBase() : QThread(nullptr)
{
    fTimer.start();
}

TMySocketBase::~TMySocketBase()
{
    stopThread();
}

void TMySocketBase::stopThread()
{
    if (isRunning()) {
        requestInterruption();
        exit(0);
        wait();
    }
}

bool TMySocketBase::waitConnected(int ms)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // A connection whose peer has already closed came up all the same:
        // what the peer sent before it closed is still to be read.
        // The end first, then the flags the socket thread sets before it:
        // a connection that comes up and closes between the two looks is
        // still reported as connected.
        const bool ended = !isRunning() || isFinished() || fTerminated;
        if (fConnected || fPeerClosed)
            return true;
        if (ended)
            return false;
        if (ms >= 1 && t.elapsed() >= ms)
            return false;
        QThread::msleep(ConnectPollMs);
    }
}

bool TMySocketBase::waitForEncrypted(int ms)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        if (fEncrypted)
            return true;
        if (!isRunning() || isFinished() || fTerminated)
            return false;
        if (ms > 0 && t.elapsed() >= ms)
            return false;
        QThread::msleep(EncryptedPollMs);
    }
}

bool TMySocketBase::checkForDataOnSource(int ms)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        {
            QMutexLocker lock(&fBufferLocker);
            if (fReadBuffer.size() > fReadPos)
                return true;
        }
        if (!isRunning() || isFinished() || fTerminated)
            return false;
        if (ms >= 1 && t.elapsed() >= ms)
            return false;
        QThread::msleep(DataPollMs);
    }
}

void TMySocketBase::myTerminate()
{
    bool expected = false;
    if (fTerminated.compare_exchange_strong(expected, true))
        quit();
}

void TMySocketBase::myAbort()
{
    fAborted = true;
    myTerminate();
    // Readers fail from here on, a waiting one at once: what they would
    // have read is let go now, not when the socket object goes.
    {
        QMutexLocker lock(&fBufferLocker);
        fReadBuffer.clear();
        fReadPos = 0;
    }
    if (fDataSemaphore.available() == 0)
        fDataSemaphore.release();
}

bool TMySocketBase::queueCall(const char *method)
{
    QMutexLocker lock(&fInvokeLocker);
    if (!fAcceptCalls || !fInvokeHelper)
        return false;
    return QMetaObject::invokeMethod(fInvokeHelper, method, Qt::QueuedConnection);
}

void TMySocketBase::doHandshake()
{
    if (!fTerminated && fConnected)
        queueCall("doHandshake");
}

void TMySocketBase::flush()
{
    if (!fTerminated && fConnected)
        queueCall("flush");
}

void TMySocketBase::resumeReadData()
{
    if (!fTerminated && fConnected)
        queueCall("resumeReadData");
}

void TMySocketBase::setReadLimit(int bytes)
{
    fReadLimit = bytes < 0 ? -1 : bytes;
    QMutexLocker lock(&fInvokeLocker);
    if (fAcceptCalls && fInvokeHelper)
        QMetaObject::invokeMethod(fInvokeHelper, "setDeviceReadBufferSize", Qt::QueuedConnection,
                                  Q_ARG(qint64, bytes < 0 ? MaxReadAheadBytes : 1));
}

void TMySocketBase::setDeviceBufferSize(qint64 size)
{
    // A TLS socket hands the size on to the plain socket under it, so the
    // encrypted bytes waiting for the engine are bounded too.
    if (auto *tcp = qobject_cast<QAbstractSocket *>(fSocket))
        tcp->setReadBufferSize(size);
    else if (auto *local = qobject_cast<QLocalSocket *>(fSocket))
        local->setReadBufferSize(size);
}

qint64 TMySocketBase::bufferedBytes()
{
    QMutexLocker lock(&fBufferLocker);
    return fReadBuffer.size() - fReadPos;
}

void TMySocketBase::setHoldingAccount(TByteBudget::THolder *holder)
{
    {
        QMutexLocker lock(&fAccountLocker);
        fAccount = holder;
        fAccountReported = -1;
    }
    reportHolding();
}

TByteBudget::THolder *TMySocketBase::holdingAccount()
{
    QMutexLocker lock(&fAccountLocker);
    return fAccount;
}

void TMySocketBase::reportHolding()
{
    QMutexLocker lock(&fAccountLocker);
    if (!fAccount)
        return;
    qint64 held = 0;
    {
        // The allocation, not the unread part: bytes already read stay in
        // memory until the buffer is compacted.
        QMutexLocker buffer(&fBufferLocker);
        held = fReadBuffer.capacity();
    }
    held += fDeviceHeld.load() + queuedBytes();
    if (held == fAccountReported)
        return;
    fAccountReported = held;
    // Never under fBufferLocker: a holder that is ended to make room aborts
    // its connection, which takes that lock.
    fAccount->set(TByteBudget::THolder::Buffers, held);
}

qint64 TMySocketBase::deviceHeldBytes()
{
    return fSocket ? qMax<qint64>(0, fSocket->bytesAvailable()) : 0;
}

void TMySocketBase::watchPaused()
{
    bool paused = false;
    {
        QMutexLocker lock(&fBufferLocker);
        paused = fReadPaused;
    }
    if (!paused || fTerminated || !fSocket) {
        fPausedWatch->stop();
        return;
    }
    fDeviceHeld = deviceHeldBytes();
    reportHolding();
    if (!fPeerHasClosed && descriptorShowsPeerClose()) {
        fPeerHasClosed = true;
        if (fDataSemaphore.available() == 0)
            fDataSemaphore.release();
    }
}

bool TMySocketBase::descriptorShowsPeerClose()
{
    qintptr descriptor = -1;
    if (auto *tcp = qobject_cast<QAbstractSocket *>(fSocket))
        descriptor = tcp->socketDescriptor();
    else if (auto *local = qobject_cast<QLocalSocket *>(fSocket))
        descriptor = local->socketDescriptor();
    if (descriptor < 0)
        return false;
    // A close (or a reset) shows even while the peer's bytes wait unread
    // before it.
    pollfd p{int(descriptor), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TMySocketBase::compactLocked()
{
    if (fReadPos >= fReadBuffer.size()) {
        fReadBuffer.clear();
    } else if (fReadPos > 0) {
        fReadBuffer.remove(0, int(fReadPos));
    }
    fReadPos = 0;
}

qint64 TMySocketBase::readRoomLocked() const
{
    return fWantedBytes + MaxReadAheadBytes - fReadBuffer.size();
}

bool TMySocketBase::takeResumeLocked()
{
    if (!fReadPaused)
        return false;
    // A reader waiting for more than is held always gets its bytes moved.
    const bool readerShort = fWantedBytes > fReadBuffer.size() - fReadPos;
    if (!readerShort && readRoomLocked() < ResumeRoomBytes)
        return false;
    fReadPaused = false;
    return true;
}

void TMySocketBase::queueResume()
{
    if (!fTerminated)
        queueCall("resumeReadData");
}

// ---------------------------------------------------------------------------
// Reading

void TMySocketBase::terminateAfterStall()
{
    myTerminate();
    requestInterruption();
}

void TMySocketBase::setReadDeadline(qint64 tick)
{
    fReadDeadline = tick;
}

bool TMySocketBase::readDeadlinePassed()
{
    const qint64 deadline = fReadDeadline;
    if (deadline <= 0 || TTickCount::getTickCount() < deadline)
        return false;
    terminateAfterStall();
    return true;
}

bool TMySocketBase::readData(long long n, QByteArray &out)
{
    // What arrived before the peer closed is still handed out; a stop from
    // this side fails every read at once. The end is looked at before the
    // peer-closed flag: the socket thread sets that flag first, so a close
    // that lands between the two reads is never taken for a stop.
    const bool ended = !isRunning() || fTerminated || !fConnected;
    if (n < 0 || (ended && !fPeerClosed) || fAborted)
        return false;
    if (readDeadlinePassed())
        return false;
    out.clear();
    if (n == 0)
        return true;

    auto noLongerWaiting = qScopeGuard([this] {
        QMutexLocker lock(&fBufferLocker);
        fWantedBytes = 0;
    });
    qint64 lastSize;
    qint64 lastGrowth = fTimer.elapsed();
    {
        QMutexLocker lock(&fBufferLocker);
        lastSize = fReadBuffer.size() - fReadPos;
    }
    for (;;) {
        // Taken before the buffer: the socket thread appends the last bytes
        // before it marks the peer closed, and before it ends. Read after the
        // buffer, an end that came meanwhile would fail a read whose bytes
        // had all arrived just before it.
        const bool peerClosed = fPeerClosed;
        const bool threadEnded = fTerminated && isFinished();
        qint64 now;
        bool taken = false;
        bool resume = false;
        {
            QMutexLocker lock(&fBufferLocker);
            now = fTimer.elapsed();
            const qint64 size = fReadBuffer.size() - fReadPos;
            if (size >= n) {
                if (fReadPos == 0 && size == n) {
                    out.swap(fReadBuffer);
                    fReadBuffer.clear();
                } else {
                    out = fReadBuffer.mid(int(fReadPos), int(n));
                    fReadPos += n;
                    if (fReadPos == fReadBuffer.size() ||
                        (fReadPos >= CompactReadBytes && 2 * fReadPos >= fReadBuffer.size()))
                        compactLocked();
                }
                fWantedBytes = 0;
                taken = true;
            } else {
                // The room made for the item must not go to bytes already read.
                compactLocked();
                fWantedBytes = n;
                if (size > lastSize) {
                    lastSize = size;
                    lastGrowth = now;
                }
            }
            resume = takeResumeLocked();
        }
        if (resume)
            queueResume();
        if (taken) {
            reportHolding();
            return true;
        }
        // Once the peer has closed, or the socket's own thread has ended (the
        // connection was stopped), no byte can arrive any more: fail now
        // rather than after the stall time-out, so a stopping service is not
        // held by idle peers and a closed peer frees its connection at once.
        if (peerClosed || fAborted || threadEnded)
            return false;
        fDataSemaphore.tryAcquire(1, ReadWaitSliceMs);
        if (now - lastGrowth >= fReadTimeout || readDeadlinePassed()) {
            terminateAfterStall();
            return false;
        }
    }
}

bool TMySocketBase::readInt32(int &value, bool swap)
{
    QByteArray b;
    if (!readData(4, b) || b.size() != 4)
        return false;
    value = swap ? qFromBigEndian<qint32>(b.constData()) : qFromLittleEndian<qint32>(b.constData());
    return true;
}

bool TMySocketBase::readInt32(unsigned int &value, bool swap)
{
    QByteArray b;
    if (!readData(4, b) || b.size() != 4)
        return false;
    value = swap ? qFromBigEndian<quint32>(b.constData()) : qFromLittleEndian<quint32>(b.constData());
    return true;
}

bool TMySocketBase::readInt64(long long &value, bool swap)
{
    QByteArray b;
    if (!readData(8, b) || b.size() != 8)
        return false;
    value = swap ? qFromBigEndian<qint64>(b.constData()) : qFromLittleEndian<qint64>(b.constData());
    return true;
}

bool TMySocketBase::readLn(QString &line, const QString &terminator)
{
    line.clear();
    const QByteArray term = terminator.toLatin1();
    QByteArray acc;
    for (;;) {
        QByteArray b;
        if (!readData(1, b))
            return false;
        acc += b;
        if (acc.endsWith(term))
            break;
        // A peer that never ends its line would otherwise grow this without end.
        if (acc.size() >= MaxLineBytes) {
            myTerminate();
            return false;
        }
    }
    const int zero = acc.indexOf('\0');
    if (zero >= 0)
        acc.truncate(zero);
    line = QString::fromUtf8(acc);
    return true;
}

bool TMySocketBase::drainDevice()
{
    for (;;) {
        const int limit = fReadLimit.load();
        if (limit == 0)
            return true;
        qint64 room;
        {
            QMutexLocker lock(&fBufferLocker);
            room = readRoomLocked();
            if (room <= 0) {
                // The rest stays in the device, whose own bound then stops it
                // reading from the system; a reader taking bytes resumes us.
                fReadPaused = true;
            }
        }
        if (room <= 0) {
            // The device no longer reads, so it would not see the peer's
            // close: the watch looks for it.
            if (fPausedWatch && !fPausedWatch->isActive())
                fPausedWatch->start();
            return true;
        }
        if (limit > 0)
            room = qMin<qint64>(room, limit);
        const qint64 available = fSocket->bytesAvailable();
        QByteArray chunk;
        if (available > 0) {
            chunk = fSocket->read(qMin(available, room));
        } else {
            // An unbuffered socket learns that the peer closed only by reading:
            // a read of one byte gives it (-1), or a byte that just came, or 0.
            char c = 0;
            const qint64 r = fSocket->read(&c, 1);
            if (r < 0)
                return false;
            if (r == 1)
                chunk = QByteArray(1, c);
        }
        if (chunk.isEmpty())
            return true;
        if (limit > 0) {
            int cur = fReadLimit.load();
            while (cur > 0 && !fReadLimit.compare_exchange_weak(cur, qMax(0, cur - chunk.size()))) {
            }
        }
        {
            QMutexLocker lock(&fBufferLocker);
            fReadBuffer.append(chunk);
        }
        // More may wait in the device than there was room for: go round
        // again, to move it or to note that reading stopped.
        if (available <= chunk.size())
            return true;
    }
}

void TMySocketBase::readyReadHandler()
{
    if (isInterruptionRequested() || !fConnected || fTerminated || !fSocket)
        return;
    if (!drainDevice()) {
        disconnectedHandler();
        return;
    }
    if (fPeerClosing && fSocket->bytesAvailable() <= 0) {
        finishPeerClose();
        return;
    }
    fDeviceHeld = deviceHeldBytes();
    reportHolding();
    if (fDataSemaphore.available() == 0)
        fDataSemaphore.release();
}

void TMySocketBase::disconnectedHandler()
{
    // Runs in the socket thread, straight from the device's signal. Bytes the
    // device still holds are taken first, so that a peer that writes and
    // closes at once is read in full; what has no room yet stays in the
    // device, and the close completes once readers have made room for it.
    if (fSocket && fConnected && !fTerminated && !fPeerClosed) {
        drainDevice();
        if (fSocket->bytesAvailable() > 0) {
            fPeerClosing = true;
            fPeerHasClosed = true;
            if (fDataSemaphore.available() == 0)
                fDataSemaphore.release();
            return;
        }
    }
    finishPeerClose();
}

void TMySocketBase::finishPeerClose()
{
    fPeerClosing = false;
    fPeerHasClosed = true;
    fPeerClosed = true;
    fConnected = false;
    myTerminate();
    if (fDataSemaphore.available() == 0)
        fDataSemaphore.release();
    exit(0);
}

// ---------------------------------------------------------------------------
// Writing

bool TMySocketBase::writeData(QByteArray data)
{
    if (fTerminated || !fConnected)
        return false;
    QMutexLocker lock(&fInvokeLocker);
    if (!fAcceptCalls || !fInvokeHelper)
        return false;
    if (data.isEmpty())
        return true;
    const qint64 size = data.size();
    fQueuedCallBytes += size;
    if (QMetaObject::invokeMethod(fInvokeHelper, "writeData", Qt::QueuedConnection, Q_ARG(QByteArray, data)))
        return true;
    fQueuedCallBytes -= size;
    return false;
}

void TMySocketBase::noteDeviceBacklog()
{
    qint64 backlog = 0;
    if (fSocket) {
        backlog = fSocket->bytesToWrite();
        if (auto *tls = qobject_cast<QSslSocket *>(fSocket); tls && tls->isEncrypted())
            backlog += tls->encryptedBytesToWrite();
    }
    fDeviceBacklog = backlog;
}

bool TMySocketBase::writeInt32(int value, bool swap)
{
    QByteArray b(4, Qt::Uninitialized);
    if (swap)
        qToBigEndian<qint32>(value, b.data());
    else
        qToLittleEndian<qint32>(value, b.data());
    return writeData(b);
}

bool TMySocketBase::writeInt32(unsigned int value, bool swap)
{
    QByteArray b(4, Qt::Uninitialized);
    if (swap)
        qToBigEndian<quint32>(value, b.data());
    else
        qToLittleEndian<quint32>(value, b.data());
    return writeData(b);
}

bool TMySocketBase::writeInt64(long long value, bool swap)
{
    QByteArray b(8, Qt::Uninitialized);
    if (swap)
        qToBigEndian<qint64>(value, b.data());
    else
        qToLittleEndian<qint64>(value, b.data());
    return writeData(b);
}

bool TMySocketBase::internalWriteData(QByteArray &data)
{
    if (data.isEmpty() || !fSocket || !fSocket->isOpen())
        return false;
    return fSocket->write(data) > 0;
}

// ---------------------------------------------------------------------------
// TLS material

void TMySocketBase::setCertificate(const QByteArray &pem)
{
    QMutexLocker lock(&fCertLocker);
    fCertificate = pem;
}

void TMySocketBase::setPrivateKey(const QByteArray &pem)
{
    QMutexLocker lock(&fCertLocker);
    fPrivateKey = pem;
}

QByteArray TMySocketBase::realCertificate()
{
    QMutexLocker lock(&fCertLocker);
    return fRealCertificate;
}

// ---------------------------------------------------------------------------
// Shared parts of run()

void TMySocketBase::beginRun(QIODevice *device)
{
    auto *helper = new TInvokeHelperSocketBase(this);
    if (device) {
        QObject::connect(device, &QIODevice::bytesWritten, helper, [this] { noteDeviceBacklog(); },
                         Qt::DirectConnection);
        if (auto *tls = qobject_cast<QSslSocket *>(device))
            QObject::connect(tls, &QSslSocket::encryptedBytesWritten, helper, [this] { noteDeviceBacklog(); },
                             Qt::DirectConnection);
    }
    if (device) {
        fPausedWatch = new QTimer(helper);
        fPausedWatch->setInterval(PausedWatchMs);
        QObject::connect(fPausedWatch, &QTimer::timeout, helper, [this] { watchPaused(); });
    }
    QMutexLocker lock(&fInvokeLocker);
    fInvokeHelper = helper;
    fSocket = device;
}

void TMySocketBase::runLoop()
{
    {
        QMutexLocker lock(&fInvokeLocker);
        fAcceptCalls = true;
    }
    // Unlimited by default in Qt; a reader's plain-text limit set before the
    // thread ran holds the device to single bytes instead.
    setDeviceBufferSize(fReadLimit.load() < 0 ? MaxReadAheadBytes : 1);
    fConnected = true;
    if (!fTerminated)
        exec();

    // Every write accepted so far goes out before the device closes; nothing
    // is accepted from here on. A peer that stops reading cannot hold the
    // stop for longer than StopFlushMs.
    {
        QMutexLocker lock(&fInvokeLocker);
        fAcceptCalls = false;
    }
    fDraining = true;
    // An aborted connection owes its peer nothing more.
    if (!fAborted) {
        QCoreApplication::sendPostedEvents(fInvokeHelper, QEvent::MetaCall);
        waitDeviceBytesWritten(StopFlushMs);
    }
    fDraining = false;
    fConnected = false;
    myTerminate();
}

void TMySocketBase::endRun()
{
    QIODevice *device = fSocket;
    TInvokeHelperSocketBase *helper = fInvokeHelper;
    {
        QMutexLocker lock(&fInvokeLocker);
        fAcceptCalls = false;
        fInvokeHelper = nullptr;
        fSocket = nullptr;
    }
    // Goes with the helper, its parent.
    fPausedWatch = nullptr;
    if (device) {
        device->blockSignals(true);
        device->close();
        QObject::disconnect(device, nullptr, nullptr, nullptr);
        delete device;
    }
    delete helper;
    fDeviceBacklog = 0;
    fDeviceHeld = 0;
    reportHolding();
}

bool TMySocketBase::waitDeviceBytesWritten(int ms)
{
    if (!fSocket)
        return true;
    QElapsedTimer t;
    t.start();
    while (fSocket->bytesToWrite() > 0) {
        const qint64 left = ms - t.elapsed();
        if (left <= 0 || !fSocket->waitForBytesWritten(int(left)))
            return false;
    }
    return true;
}
