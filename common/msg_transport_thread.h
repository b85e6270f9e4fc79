#pragma once
// Records (an int32 code and a payload each) in both directions over one
// connected socket. Queued records are gathered into blocks; a block is
// compressed (zstd or zlib), encrypted when a key handle is set, and sent as
// one frame behind a big-endian int64 length. An input and an output thread
// do the work under a supervisor that ends the transport as soon as either
// ends or the connection drops; idle links carry keep-alives, and a receiver
// that sees no frame for FrameWatchdogMs gives up.

#include "common/framed_block.h"
#include "common/io_synchronizer.h"
#include "common/my_socket_base.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QRecursiveMutex>
#include <QSemaphore>
#include <QThread>

#include <atomic>

class TMsgTransportThread : public QThread
{
    Q_OBJECT
public:
    // The wire form's bounds (see framed_block.h).
    static constexpr qint64 MaxFrameLength = kolvo::framed::MaxFrameLength;
    // Uncompressed records gathered into one block, leaving room for the
    // growth of incompressible data and the encryption envelope.
    static constexpr qint64 MaxBlockBytes = MaxFrameLength - 1024 * 1024;
    static constexpr int RecordHeaderBytes = kolvo::framed::RecordHeaderBytes;
    static constexpr int FrameWatchdogMs = 30000;
    static constexpr int DataWaitMs = 100;
    static constexpr int OutputWaitMs = 200;
    static constexpr int KeepAlivePasses = 10;
    static constexpr int SupervisorPassMs = 100;
    static constexpr int InitPollMs = 10;

    static constexpr int ErrorCrypto = 10;
    static constexpr int ErrorFrameTooLong = 20;
    static constexpr int ErrorNoFrame = 30;
    // A block whose records do not parse (truncated or negative length), or
    // would cost more than the block bound to hold, or more than the room
    // left in the received-record queue (a peer sending faster than its
    // records are handled).
    static constexpr int ErrorBadBlock = 40;
    // Received records not yet taken, at what they cost to hold (see
    // framed_block.h). While half of it is used no frame is read, so a peer
    // faster than the reader waits in the socket's read-ahead; a block
    // whose records do not fit in the rest (one frame may inflate to a whole
    // frame's worth of empty records) ends the stream.
    static constexpr qint64 MaxQueuedRecordCost = 16 * 1024 * 1024;
    // What the records of one block sent cost at most, so that the peer's
    // queue always has room for it.
    static constexpr qint64 MaxBlockRecordCost = MaxQueuedRecordCost / 2;
    static constexpr int RecordOverheadBytes = kolvo::framed::RecordOverheadBytes;

    class TInputDataThread;
    class TOutputDataThread;

    TMsgTransportThread(TMySocketBase &socket, unsigned int keyHandle);
    ~TMsgTransportThread() override;

    bool waitForInit();
    void send(int code, QByteArray &payload);
    bool read(int &code, QByteArray &payload);
    // Bytes given to send that have not reached the network yet: records
    // waiting for a block, and what the socket still holds to write.
    qint64 unsentBytes();

    TMySocketBase *fTransportSocket;
    std::atomic<unsigned int> fKeyHandle;
    std::atomic<int> fErrorCode{0};
    std::atomic<bool> fInit{false};
    TInputDataThread *fInputThread = nullptr;
    TOutputDataThread *fOutputThread = nullptr;
    QRecursiveMutex fLocker;
    bool fUseZstd = false;

protected:
    void run() override;
};

class TMsgTransportThread::TInputDataThread : public QThread
{
public:
    TInputDataThread(TMySocketBase *socket, TIOSynchronizer *sync, unsigned int keyHandle, bool useZstd);
    ~TInputDataThread() override;

    bool takeRecord(int &code, QByteArray &payload);

    TMySocketBase *fSocket;
    TIOSynchronizer *fSync;
    std::atomic<unsigned int> fKeyHandle;
    std::atomic<int> fErrorCode{0};
    QRecursiveMutex fLocker;
    bool fUseZstd;
    QList<QPair<int, QByteArray>> fRecords;
    // What fRecords costs to hold (under fLocker).
    qint64 fRecordsCost = 0;

protected:
    void run() override;

private:
    bool readFrame(QByteArray &block, bool &gotFrame);
};

class TMsgTransportThread::TOutputDataThread : public QThread
{
public:
    TOutputDataThread(TMySocketBase *socket, TIOSynchronizer *sync, unsigned int keyHandle, bool useZstd);
    ~TOutputDataThread() override;

    void addRecord(int code, const QByteArray &payload);
    qint64 pendingBytes();

    TMySocketBase *fSocket;
    TIOSynchronizer *fSync;
    std::atomic<unsigned int> fKeyHandle;
    std::atomic<int> fErrorCode{0};
    QRecursiveMutex fLocker;
    bool fUseZstd;
    QSemaphore fSemaphore{1};
    QList<QByteArray> fPending;
    // Bytes in fPending (under fLocker).
    qint64 fPendingBytes = 0;

protected:
    void run() override;

private:
    QByteArray takeBlock();
};
