#pragma once
// The service's end of one screen channel after its opening: the output
// thread relays frames and messages from the worker (worker channel kind 3)
// to the Viewer, the input thread relays the Viewer's packets to the worker
// (kind 4). The connection thread of the channel creates both, hands them the
// worker id (again after each worker restart) and supervises them. Only the
// output thread writes to the Viewer and only the input thread reads from it;
// each thread owns its own worker socket.

#include "common/io_synchronizer.h"
#include "common/ipc_socket.h"
#include "common/my_message.h"
#include "common/version_class.h"
#include "screen/msg_manager.h"
#include "screen/xml_rsp_config_msg.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class TMySocketBase;

// The screen channel between service and Viewer, after its opening.
namespace TScreenWire {
// Service to Viewer.
enum TOutCode : qint32 {
    OutFrameData = 2,
    OutNoFrame = 3,
    OutFrameFollows = 12,
    OutMessage = 13,
    OutData = 14,
};
// Viewer to service.
enum TInCode : qint32 {
    InInput = 4,
    InStop = 5,
    InDisableInput = 6,
    InKeepAlive = 8,
    InFrameAck = 12,
    InMessage = 13,
    InData = 14,
};
// Builds above this one take a frame as one packet; older ones in chunks of
// whole records.
constexpr qint32 LastChunkedViewerBuild = 70249;
constexpr int ChunkBytes = 40960;
constexpr int FrameRecordHeaderBytes = 36;
constexpr int FrameRecordBodyLengthOffset = 4;
// Bounds on what a Viewer sends.
constexpr qint64 MaxSettingsRecordBytes = 16 * 1024 * 1024;
constexpr qint64 SettingsRecordWarnBytes = 1024 * 1024;
constexpr int MaxInputBytes = 1024 * 1024;
constexpr int MaxMessageBytes = 16 * 1024 * 1024;
} // namespace TScreenWire

// The worker channel (local socket, bare big-endian int32 words and blocks).
namespace TWorkerWire {
enum TKind : qint32 { KindScreen = 3, KindInput = 4, KindTermSessionInfo = 5 };
// Worker to service on kind 3.
enum TScreenCode : qint32 { ScreenIdle = 0, ScreenFrame = 1, ScreenData = 2, ScreenMessage = 3 };
// Service to worker on kind 4.
enum TInputCode : qint32 { InputRecords = 1, InputData = 2, InputMessage = 3, InputKeepAlive = 7 };
constexpr int MaxFrameBytes = 104857600;
constexpr int MaxMessageBytes = 16 * 1024 * 1024;
constexpr int MaxTermSessionInfoBytes = 1024 * 1024;
// The worker's message code that carries new screen settings.
constexpr qint32 MsgScreenSettings = 1;
} // namespace TWorkerWire

using TScreenMsgManager = TMsgManager<TMyMessage>;

// What a relay thread needs to know of its session; the service fills it in.
struct TScreenSessionView
{
    // The session's key handle; false once the session is gone.
    std::function<bool(quint32 &)> fKeyHandle;
    // False once the session is deleted or the channel's mode closed: no
    // input reaches the worker after that.
    std::function<bool()> fIsLive;
};

// Parts common to both relay threads: the worker id hand-over and the worker
// connection.
class TScreenRelayThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int WorkerConnectMs = 5000;
    static constexpr int ReconnectPauseMs = 500;
    static constexpr int PauseSliceMs = 50;

    TScreenRelayThread(TMySocketBase &aViewerSocket, QString aSessionId, TIOSynchronizer &aSynchronizer,
                       TScreenMsgManager &aWorkerQueue, TScreenMsgManager &aViewerQueue, quint32 aControlSessionId,
                       bool aUseZstd);
    ~TScreenRelayThread() override;

    // Set by the connection thread, read when connecting to the worker.
    void setIpcName(const QString &aIpcName);
    QString ipcName();

    TScreenSessionView fSessionView;

    const QString fSessionId;
    TMySocketBase &fViewerSocket;
    TIOSynchronizer &fSynchronizer;
    quint32 fKeyHandle = 0;
    const quint32 fControlSessionId;
    const bool fUseZstd;
    TScreenMsgManager &fWorkerQueue;
    TScreenMsgManager &fViewerQueue;

protected:
    // Takes the session's key; false when the session is gone.
    bool takeSessionKey();
    bool sessionLive();
    // Replaces the worker socket (pausing after an old one) and writes the
    // opening; false leaves the reconnect due.
    bool connectWorker(const QByteArray &aOpening);
    void dropWorker();
    bool workerUp() const;
    // Sleeps in slices; false when interrupted.
    bool pause(int aMs);
    bool compress(const QByteArray &aIn, QByteArray &aOut) const;

    std::unique_ptr<TIpcSocket> fWorkerSocket;

private:
    QMutex fIpcNameLocker;
    QString fIpcName;
};

// The stall rule for what waits unsent toward the Viewer, kept by the output
// thread. The backlog has shrunk when some of what waited at the last look
// has gone out, whatever was written since: the code written just before a
// look may still be queued for the socket's thread then (on a busy core it
// is at every look) though the Viewer takes everything.
class TViewerBacklogWatch
{
public:
    explicit TViewerBacklogWatch(qint64 aStallMs) : fStallMs(aStallMs) {}

    // Nothing waits yet at aNow.
    void start(qint64 aNow);
    // Bytes the socket accepted for writing since the last look.
    void written(qint64 aBytes) { fWrittenSinceLook += aBytes; }
    // A look at the unsent bytes; false once they have not shrunk for the
    // stall time.
    bool look(qint64 aBacklog, qint64 aNow);

private:
    const qint64 fStallMs;
    qint64 fLastBacklog = 0;
    qint64 fWrittenSinceLook = 0;
    qint64 fLastShrink = 0;
};

class TScreenOutputThread : public TScreenRelayThread
{
    Q_OBJECT
public:
    static constexpr int CreditWaitMs = 1000;
    // Toward a slow Viewer: past this many unsent bytes the next frame waits
    // for the socket to drain (never long enough for the worker's own
    // 4000 ms stall); a backlog above the hard bound, or one that has not
    // shrunk for the stall time, ends the channel.
    static constexpr qint64 BacklogWaitBytes = 8 * 1024 * 1024;
    static constexpr qint64 MaxBacklogBytes = 64 * 1024 * 1024;
    static constexpr int BacklogDrainWaitMs = 2000;
    static constexpr qint64 BacklogStallMs = 15000;
    static constexpr int BacklogPollMs = 10;
    static constexpr int TermSessionConnectMs = 5000;

    TScreenOutputThread(TVersion &aPeerVersion, TMySocketBase &aViewerSocket, QString aSessionId,
                        TIOSynchronizer &aSynchronizer, TScreenMsgManager &aWorkerQueue,
                        TScreenMsgManager &aViewerQueue, quint32 aControlSessionId, bool aUseZstd, bool aUseVpx);
    ~TScreenOutputThread() override;

    // One kind-5 request to the worker at aEndpoint; on success the answer is
    // read into aOut.
    static bool getTermSessionParameters(const QString &aEndpoint, TXmlRspConfigMsg &aOut);

    // What the service reads from a worker, from the socket's buffer. The
    // block of a screen packet (ScreenFrame, ScreenData, ScreenMessage) after
    // its code word: the length within that code's bound, the bytes, then
    // the echo; a length below 1 carries nothing. Lost: the worker must be
    // reconnected.
    enum class TWorkerBlock { Block, Empty, Lost };
    static TWorkerBlock readWorkerBlock(TMySocketBase &aSocket, qint32 aCode, QByteArray &aBytes);
    // The answer to a kind-5 request: a length within
    // 1..MaxTermSessionInfoBytes, the record, then the echo.
    static bool readTermSessionAnswer(TMySocketBase &aSocket, QByteArray &aBytes);

    // Replaces the stream settings from a record's XML text (a codec other
    // than bitmaps or VP8 reads as bitmaps); the next kind-3 opening uses them.
    void setRspConfig(const QByteArray &aXml);
    QByteArray rspConfigBytes();

    // Writes one frame to the Viewer: code 12, then one code-2 packet for
    // builds above the chunked ones, else chunks of whole records.
    bool sendFrameData(const QByteArray &aFrame);

    TXmlRspConfigMsg fRspConfig;
    TVersion fPeerVersion;
    const bool fUseVpx;

protected:
    void run() override;

private:
    bool writeViewerCode(qint32 aCode);
    bool writeViewerPacket(qint32 aCode, const QByteArray &aPlain, bool aCompress);
    bool drainViewerQueue();
    // The backlog rule; false ends the channel.
    bool backlogAcceptable();
    bool waitForBacklog();
    QByteArray kindScreenOpening();

    TViewerBacklogWatch fBacklogWatch{BacklogStallMs};
};

class TScreenInputThread : public TScreenRelayThread
{
    Q_OBJECT
public:
    static constexpr qint64 WorkerKeepAliveMs = 1001;
    // Short waits on the Viewer keep the worker's keep-alive on time.
    static constexpr int ViewerPollMs = 50;
    static constexpr qint64 ViewerSilenceMs = 15000;

    TScreenInputThread(TMySocketBase &aViewerSocket, QString aSessionId, TIOSynchronizer &aSynchronizer,
                       TScreenMsgManager &aWorkerQueue, TScreenMsgManager &aViewerQueue, quint32 aControlSessionId,
                       bool aUseZstd);
    ~TScreenInputThread() override;

protected:
    void run() override;

private:
    enum class TStep { Go, Reconnect, End };
    TStep handleViewerPacket(qint32 aCode, bool &aInputDisabled);
    // A blob longer than aMax is refused before anything is read.
    bool readViewerBlob(qint32 aLength, int aMax, QByteArray &aBytes);
    // Writes code, length, bytes and reads the echo.
    bool passToWorker(qint32 aCode, const QByteArray &aBytes);
    bool drainWorkerQueue();
};
