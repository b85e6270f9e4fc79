#pragma once
// The Viewer's side of a screen channel: the opening (host words and
// settings records both ways), then the packets of the host (frames, "no
// frame", messages, data) and the Viewer's own (acknowledgements, input,
// stop, input switch, keep-alives, messages, data). Blocking, on one Link,
// used from the thread that opened it.

#include "test_viewer.h"

#include <QElapsedTimer>
#include <QList>

#include <optional>

namespace kolvo::viewer {

namespace screen {
// Host to Viewer.
constexpr qint32 FrameData = 2;
constexpr qint32 NoFrame = 3;
constexpr qint32 FrameFollows = 12;
constexpr qint32 HostMessage = 13;
constexpr qint32 HostData = 14;
// Viewer to host.
constexpr qint32 Input = 4;
constexpr qint32 Stop = 5;
constexpr qint32 DisableInput = 6;
constexpr qint32 KeepAlive = 8;
constexpr qint32 FrameAck = 12;
constexpr qint32 ViewerMessage = 13;
constexpr qint32 ViewerData = 14;

constexpr int InputRecordBytes = 20;
// The 20-byte input record: int32 type, int32 a, uint32 x, uint32 y, int32 flags (LE).
QByteArray inputRecord(qint32 type, qint32 a, quint32 x, quint32 y, qint32 flags);
} // namespace screen

// The screen settings record "rsp_config_msg" as the Viewer writes and reads it.
struct ScreenSettings
{
    qint32 pixelFormat = 32;
    quint32 screenWidth = 0;
    quint32 screenHeight = 0;
    quint32 codecType = 1;
    quint32 codecQuality = 0;

    QByteArray toXml() const;
    // Reads the fields above from a record text; false when it does not parse.
    static bool fromXml(const QByteArray &xml, ScreenSettings &out);
};

struct ScreenOpening
{
    QByteArray firstWords;  // the host's two int32 words
    QByteArray hostLength;  // the 8-byte LE length of its record
    QByteArray hostRecord;  // the record's text
};

struct ScreenPacket
{
    qint32 code = 0;
    QByteArray body;   // decrypted; for 13 and 14 also decompressed
    qint64 atMs = 0;   // arrival, from the client's start
    qint64 wireBytes = 0;
};

// One frame: code 12 and the code-2 packets after it.
struct ScreenFrame
{
    QList<QByteArray> pieces;
    qint64 atMs = 0;   // when its last piece arrived
    QByteArray bytes() const;
};

class ScreenClient
{
public:
    ScreenClient(Viewer &viewer, Session session, bool zstd = true);

    // Opening words, the host's record, then aViewerRecord (length as given,
    // or the record's own size).
    bool open(const QByteArray &viewerRecord, ScreenOpening *opening = nullptr,
              std::optional<qint64> lengthOverride = std::nullopt);

    // The next host packet within ms (code 8 keep-alives go out each second
    // while it waits, when enabled).
    bool readPacket(ScreenPacket &packet, int ms);
    // Skips to the next frame; counts the "no frame" codes passed on the way.
    bool readFrame(ScreenFrame &frame, int ms, int *noFrames = nullptr);
    // True when the host closed the channel within ms (packets in between are dropped).
    bool waitClosed(int ms);

    bool ack();
    bool sendInput(const QByteArray &records);
    bool stop();
    bool disableInput(bool disabled);
    bool keepAlive();
    bool sendMessage(const wire::Message &message);
    bool sendData(const QByteArray &data);

    void setAutoKeepAlive(bool on) { fAutoKeepAlive = on; }
    // For Viewer builds up to 70249: a frame is every code-2 packet up to the
    // next other code.
    void setChunkedFrames(bool on) { fChunkedFrames = on; }
    qint64 elapsedMs() const { return fClock.elapsed(); }
    Link &link() { return fLink; }
    const Session &session() const { return fSession; }
    // The key proof of the last open.
    const ProofResult &proof() const { return fProof; }

private:
    bool compress(const QByteArray &in, QByteArray &out) const;
    bool decompress(const QByteArray &in, QByteArray &out) const;
    bool sealed(qint32 code, const QByteArray &plain, bool compressed);
    void keepAliveIfDue();

    Viewer &fViewer;
    Session fSession;
    bool fZstd;
    Link fLink;
    ProofResult fProof;
    QElapsedTimer fClock;
    bool fAutoKeepAlive = true;
    bool fChunkedFrames = false;
    qint64 fLastKeepAlive = 0;
    qint64 fLastCommandKeepAlive = 0;
    std::optional<ScreenPacket> fPending;
};

} // namespace kolvo::viewer
