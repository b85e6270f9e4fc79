#pragma once
// A connection is a thread that owns its socket device and runs an event loop;
// every byte moves through that thread. Other threads read by blocking on the
// input buffer the socket thread fills (a stalled read ends the connection)
// and write by queuing bytes into the socket thread. The integer and text-line
// helpers here are what every wire format of the system is built from.
//
// What a peer sends is held only as far as a reader has asked for it: the
// socket thread moves bytes off the device while the input buffer holds less
// than MaxReadAheadBytes beyond the item a reader waits for, and otherwise
// leaves them where they are (the device's own buffer is bounded alike), so
// that a peer faster than its protocol is slowed by TCP instead of filling
// memory. Taking bytes out wakes the socket thread again.
//
// While a holder of a shared byte budget is attached, what the connection
// holds of its peer's bytes (the read-ahead, the device's own read buffers,
// what waits to be written) is reported to it as it changes.

#include "common/byte_budget.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>

class QTimer;
class TMySocketBase;

// The byte-order argument of TMySocketBase's integer helpers.
namespace TByteOrder {
constexpr bool Big = true;
constexpr bool Little = false;
} // namespace TByteOrder

// Lives in the socket thread and receives the calls queued by other threads.
class TInvokeHelperSocketBase : public QObject
{
    Q_OBJECT
public:
    explicit TInvokeHelperSocketBase(TMySocketBase *socket) : QObject(nullptr), fSocket(socket) {}

    Q_INVOKABLE void writeData(QByteArray data);
    Q_INVOKABLE void doHandshake();
    Q_INVOKABLE void flush();
    Q_INVOKABLE void resumeReadData();
    Q_INVOKABLE void setDeviceReadBufferSize(qint64 size);

    TMySocketBase *fSocket;
};

class TMySocketBase : public QThread
{
    Q_OBJECT
    friend class TInvokeHelperSocketBase;

public:
    static constexpr int DefaultReadTimeoutMs = 15000;
    static constexpr int DefaultConnectTimeoutMs = 10000;
    // A reader wakes at least this often to test for a stall.
    static constexpr int ReadWaitSliceMs = 500;
    // Longest text line a peer may send (terminator included).
    static constexpr int MaxLineBytes = 4096;
    // How long stopping the thread may spend writing out what was queued.
    static constexpr int StopFlushMs = 2000;
    static constexpr int ConnectPollMs = 100;
    static constexpr int EncryptedPollMs = 50;
    static constexpr int DataPollMs = 10;
    // How far reading runs ahead of the item a reader waits for; also the
    // read buffer of the device itself.
    static constexpr qint64 MaxReadAheadBytes = 1024 * 1024;
    // Reading that stopped for want of room starts again once this much is
    // free (or a reader waits for more than is held), so a reader of small
    // words does not wake the socket thread for every word.
    static constexpr qint64 ResumeRoomBytes = 64 * 1024;
    // Bytes already read are dropped from the front of the input buffer once
    // there are this many and they are at least half of it.
    static constexpr qint64 CompactReadBytes = 64 * 1024;
    // While reading stands still for want of room, the socket thread looks
    // this often whether the peer has closed (the device learns it only by
    // reading) and what the device holds meanwhile.
    static constexpr int PausedWatchMs = 200;

    TMySocketBase();
    ~TMySocketBase() override;

    // Lifecycle and state.
    bool waitConnected(int ms);
    bool waitForEncrypted(int ms);
    bool checkForDataOnSource(int ms);
    void myTerminate();
    // Ends the connection at once and lets go of what it holds: nothing
    // queued is written out any more and what was read ahead is dropped. For
    // a peer that is cut off for what it sent.
    void myAbort();
    void doHandshake();
    virtual void flush();

    // Blocking reads; never from the socket thread itself. Bytes that arrived
    // before the peer closed stay readable; a read that needs more fails at
    // once after the close.
    bool readData(long long n, QByteArray &out);
    bool readInt32(int &value, bool swap);
    bool readInt32(unsigned int &value, bool swap);
    bool readInt64(long long &value, bool swap);
    bool readLn(QString &line, const QString &terminator);

    // Queued writes; true means the bytes will be written before the thread
    // ends (unless the connection itself breaks first).
    virtual bool writeData(QByteArray data);
    bool writeInt32(int value, bool swap);
    bool writeInt32(unsigned int value, bool swap);
    bool writeInt64(long long value, bool swap);

    // Plain-text steps before TLS: at most bytes more are moved into the input
    // buffer (-1 lifts the limit) and the device pulls one byte at a time off
    // the connection while a limit is set, so nothing past the last plain word
    // is taken before the handshake starts.
    void setReadLimit(int bytes);
    // Runs the read handler once in the socket thread, for bytes that arrived
    // while the read limit held them back.
    void resumeReadData();

    // Reads fail, and the connection ends, once the monotonic tick reaches
    // tick, however steadily bytes arrive (0: no deadline). For peers that
    // drip their words just fast enough never to stall a read.
    void setReadDeadline(qint64 tick);

    void setCertificate(const QByteArray &pem);
    void setPrivateKey(const QByteArray &pem);
    QByteArray realCertificate();

    // Bytes accepted by writeData but not yet handed to the network: still
    // queued for the socket thread or waiting in the device's write buffer.
    // A writer uses it to notice a peer that stops reading.
    qint64 queuedBytes() const { return fQueuedCallBytes.load() + fDeviceBacklog.load(); }

    bool isTerminated() const { return fTerminated; }
    bool isConnected() const { return fConnected; }
    bool isPeerClosed() const { return fPeerClosed; }
    bool isEncrypted() const { return fEncrypted; }
    // The peer has closed its side, though bytes it sent before may still
    // wait to be read (in the read-ahead or the device).
    bool peerHasClosed() const { return fPeerHasClosed || fPeerClosed; }
    // The peer has proved something: a logon its password, a channel its
    // session key, a check-IP channel its record. A full listener never ends
    // such a connection to make room for a new one; what a peer merely sends
    // proves nothing, however long it keeps on.
    void markEstablished() { fEstablished = true; }
    bool isEstablished() const { return fEstablished; }
    // Bytes moved off the device and not yet read.
    qint64 bufferedBytes();

    // What this connection holds of its peer's bytes counts against
    // holder's budget from now on (nullptr: no longer reported). The holder
    // must stay alive until it is detached again.
    void setHoldingAccount(TByteBudget::THolder *holder);
    TByteBudget::THolder *holdingAccount();

    QIODevice *fSocket = nullptr;
    QRecursiveMutex fCertLocker;
    QRecursiveMutex fBufferLocker;
    QSemaphore fDataSemaphore{0};
    QString fHost;
    QString fPeerAddress;
    QString fLocalAddress;
    quint16 fPort = 0;
    std::atomic<bool> fConnected{false};
    std::atomic<bool> fEncrypted{false};
    std::atomic<bool> fEstablished{false};
    std::atomic<bool> fTerminated{false};
    // The peer closed the connection (set in the socket thread).
    std::atomic<bool> fPeerClosed{false};
    std::atomic<qint64> fReadDeadline{0};
    std::atomic<int> fReadLimit{-1};
    QElapsedTimer fTimer;
    QByteArray fCertificate;
    QByteArray fPrivateKey;
    QByteArray fRealCertificate;
    bool fServerSide = false;
    qintptr fSocketDescriptor = 0;
    TInvokeHelperSocketBase *fInvokeHelper = nullptr;
    int fReadTimeout = DefaultReadTimeoutMs;
    int fConnectTimeout = DefaultConnectTimeoutMs;

public slots:
    virtual void readyReadHandler();
    virtual void disconnectedHandler();
    virtual void encryptedHandler() {}
    virtual void bytesWrittenHandler(long long) {}

protected:
    void run() override {}
    virtual bool internalWriteData(QByteArray &data);
    virtual void internalDoHandshake() {}
    virtual void internalFlush() {}

    // Shared parts of run() in the derived classes, all in the socket thread.
    // beginRun publishes the helper and the device; runLoop sets the connected
    // state, runs the event loop and then writes out what was queued (bounded
    // by StopFlushMs); endRun closes and frees both.
    void beginRun(QIODevice *device);
    void runLoop();
    void endRun();
    // Bytes still waiting in the device (overridden where the device type
    // knows more than QIODevice).
    virtual bool waitDeviceBytesWritten(int ms);
    // In the socket thread: the peer's bytes the device holds in its own
    // buffers (overridden where the device keeps more than one).
    virtual qint64 deviceHeldBytes();
    // Stops the socket thread; derived destructors call it first, so that
    // run() never outlives the derived part of the object.
    void stopThread();

    // Bytes moved off the device; the unread ones start at fReadPos (both
    // under fBufferLocker). Readers of small words move the read position
    // instead of the bytes behind it, which are moved down only now and then.
    QByteArray fReadBuffer;
    qint64 fReadPos = 0;

    // Guards fInvokeHelper for callers outside the socket thread.
    QMutex fInvokeLocker;
    bool fAcceptCalls = false;
    std::atomic<bool> fDraining{false};
    std::atomic<qint64> fQueuedCallBytes{0};
    std::atomic<qint64> fDeviceBacklog{0};

private:
    bool queueCall(const char *method);
    // In the socket thread: takes the device's unwritten byte count.
    void noteDeviceBacklog();
    void terminateAfterStall();
    bool readDeadlinePassed();
    // Moves what the device holds into fReadBuffer, within fReadLimit and the
    // read-ahead room; false when the device reports the peer's close.
    bool drainDevice();
    // Room left in fReadBuffer, whose read part counts until it is dropped
    // (fBufferLocker held).
    qint64 readRoomLocked() const;
    void compactLocked();
    // True when reading had stopped for want of room and there is room
    // again; clears the stop (fBufferLocker held). The caller then queues a
    // resume into the socket thread.
    bool takeResumeLocked();
    void queueResume();
    // In the socket thread: the read buffer size the device is given.
    void setDeviceBufferSize(qint64 size);
    // The end of a peer's close, once the device holds no more bytes.
    void finishPeerClose();
    // In the socket thread, while reading stands still: whether the peer has
    // closed, and what the device holds now.
    void watchPaused();
    bool descriptorShowsPeerClose();
    // Hands what the connection holds to the attached holder, if any.
    void reportHolding();

    // The item a reader waits for (0: none waits); room for it is made on
    // top of the read-ahead.
    qint64 fWantedBytes = 0;
    // The socket thread left bytes in the device for want of room (both
    // under fBufferLocker).
    bool fReadPaused = false;
    // The peer closed while the device still held bytes that had no room
    // yet (socket thread only): the close completes once they are moved.
    bool fPeerClosing = false;
    // Seen by any thread: the peer's close, before its bytes are all moved.
    std::atomic<bool> fPeerHasClosed{false};
    std::atomic<bool> fAborted{false};
    // Socket thread only; runs while reading stands still.
    QTimer *fPausedWatch = nullptr;
    // What the device held when the socket thread last looked.
    std::atomic<qint64> fDeviceHeld{0};
    // The attached holder and the last amount handed to it.
    QMutex fAccountLocker;
    TByteBudget::THolder *fAccount = nullptr;
    qint64 fAccountReported = -1;
};
