/*
 * Drives the Viewer end of one screen channel over a single blocking Link. open() must come first:
 * it opens the channel through the Viewer, reads the host's opening words and length-prefixed
 * record, then writes the Viewer's own. After that, readPacket() pulls host packets one code at a
 * time, decrypting bodies and, for codes 13 and 14, decompressing them, and it sends due
 * keep-alives between read slices. readFrame() and waitClosed() are built on readPacket() and
 * share one pending packet, so a packet that ends a frame is handed to the next read.
 */
#include "viewer_screen.h"

#include <QXmlStreamReader>

namespace kolvo::viewer {

namespace {
// Each wait is split into 100 ms reads so keep-alives can go out between them.
constexpr int SliceMs = 100;
// Read timeout for everything after a packet's code, and for each piece of a frame in readFrame.
constexpr int BodyReadMs = 15000;
constexpr qint64 KeepAliveMs = 1000;
// The command-channel keep-alive (command 5) goes out at most once a minute, and only while a read
// is waiting.
constexpr qint64 CommandKeepAliveMs = 60000;
constexpr qint32 CommandKeepAlive = 5;
// Caps both an encrypted body's length and a decompressed body's size.
constexpr qint64 MaxPacket = 128LL * 1024 * 1024;
constexpr qint64 MaxHostRecord = 16LL * 1024 * 1024;
} // namespace

QByteArray screen::inputRecord(qint32 type, qint32 a, quint32 x, quint32 y, qint32 flags)
{
    // The unsigned x and y keep their bit pattern through the cast, so 0xFFFFFFFF still goes out
    // as FF FF FF FF; five words make the 20-byte record.
    return wire::int32LE(type) + wire::int32LE(a) + wire::int32LE(static_cast<qint32>(x)) +
           wire::int32LE(static_cast<qint32>(y)) + wire::int32LE(flags);
}

QByteArray ScreenSettings::toXml() const
{
    // Fields the Viewer does not vary are always written as 0 or false; only the five struct
    // fields carry values.
    const QString zero = QStringLiteral("0");
    const QString no = QStringLiteral("false");
    return wire::flatRecordXml(QStringLiteral("rsp_config_msg"),
                               {{QStringLiteral("pixel_format"), QString::number(pixelFormat)},
                                {QStringLiteral("cpu_usage"), zero},
                                {QStringLiteral("fps"), zero},
                                {QStringLiteral("flags"), zero},
                                {QStringLiteral("use_caching"), no},
                                {QStringLiteral("need_cursor_image"), no},
                                {QStringLiteral("terminal_session_id"), zero},
                                {QStringLiteral("const_terminal_session_id"), zero},
                                {QStringLiteral("screen_width"), QString::number(screenWidth)},
                                {QStringLiteral("screen_height"), QString::number(screenHeight)},
                                {QStringLiteral("codec_type"), QString::number(codecType)},
                                {QStringLiteral("codec_quality"), QString::number(codecQuality)}});
}

bool ScreenSettings::fromXml(const QByteArray &xml, ScreenSettings &out)
{
    QXmlStreamReader r(xml);
    // Steps into the root; an empty or non-XML text fails here and leaves out untouched.
    if (!r.readNextStartElement())
        return false;
    out = ScreenSettings{};
    // The struct defaults 32 and 1 are cleared, so a record without pixel_format or codec_type
    // reads them as 0, like the other fields.
    out.pixelFormat = 0;
    out.codecType = 0;
    while (r.readNextStartElement()) {
        const QString name = r.name().toString();
        // readElementText consumes each child, so unknown names are skipped; a child with nested
        // elements sets an error and the result becomes false. Non-numeric text reads as 0.
        const QString text = r.readElementText();
        if (name == QLatin1String("pixel_format"))
            out.pixelFormat = text.toInt();
        else if (name == QLatin1String("screen_width"))
            out.screenWidth = text.toUInt();
        else if (name == QLatin1String("screen_height"))
            out.screenHeight = text.toUInt();
        else if (name == QLatin1String("codec_type"))
            out.codecType = text.toUInt();
        else if (name == QLatin1String("codec_quality"))
            out.codecQuality = text.toUInt();
    }
    // Fields parsed before an error stay in out even when this returns false.
    return !r.hasError();
}

QByteArray ScreenFrame::bytes() const
{
    QByteArray all;
    for (const QByteArray &p : pieces)
        all += p;
    return all;
}

ScreenClient::ScreenClient(Viewer &viewer, Session session, bool zstd)
    : fViewer(viewer), fSession(std::move(session)), fZstd(zstd), fLink(BodyReadMs)
{
    // atMs values and elapsedMs() count from construction.
    fClock.start();
}

bool ScreenClient::open(const QByteArray &viewerRecord, ScreenOpening *opening, std::optional<qint64> lengthOverride)
{
    ScreenOpening local;
    // Without an opening from the caller, the same reads go into a discarded local.
    ScreenOpening &o = opening ? *opening : local;
    if (!fViewer.openChannel(fLink, wire::KindScreen, fSession, &fProof))
        return false;
    if (!fLink.read(8, o.firstWords) || !fLink.read(8, o.hostLength))
        return false;
    const qint64 n = wire::readInt64LE(o.hostLength);
    // A negative or oversized length fails before any record bytes are read; a length of 0 reads
    // an empty record.
    if (n < 0 || n > MaxHostRecord || !fLink.read(n, o.hostRecord))
        return false;
    // The override lets a test announce a length other than the record's real size.
    const qint64 length = lengthOverride ? *lengthOverride : viewerRecord.size();
    // Both timers restart here, so the first code 8 goes out about a second after opening rather
    // than at once.
    fLastKeepAlive = fLastCommandKeepAlive = fClock.elapsed();
    return fLink.write(wire::int64LE(length) + viewerRecord);
}

void ScreenClient::keepAliveIfDue()
{
    if (!fAutoKeepAlive)
        return;
    const qint64 now = fClock.elapsed();
    // Example: last sent at 2000 ms, now 3050 ms gives 1050 ≥ 1000, so one code 8 goes out and the
    // mark moves to 3050.
    if (now - fLastKeepAlive >= KeepAliveMs) {
        fLastKeepAlive = now;
        keepAlive();
    }
    // The session itself lives on the command channel's keep-alive.
    if (now - fLastCommandKeepAlive >= CommandKeepAliveMs) {
        fLastCommandKeepAlive = now;
        fViewer.command(fSession, CommandKeepAlive);
    }
}

bool ScreenClient::readPacket(ScreenPacket &packet, int ms)
{
    // A packet held back by readFrame is returned first, without touching the link or the time
    // limit.
    if (fPending) {
        packet = *fPending;
        fPending.reset();
        return true;
    }
    QElapsedTimer t;
    t.start();
    QByteArray word;
    for (;;) {
        keepAliveIfDue();
        fLink.setReadTimeout(SliceMs);
        if (fLink.read(4, word))
            break;
        // A closed link ends the wait early; otherwise reads repeat until ms has passed. The body
        // timeout is restored on both exits.
        if (!fLink.isOpen() || t.elapsed() >= ms) {
            fLink.setReadTimeout(BodyReadMs);
            return false;
        }
    }
    fLink.setReadTimeout(BodyReadMs);
    packet = ScreenPacket{};
    packet.code = wire::readInt32BE(word);
    packet.wireBytes = 4;
    // Only these three codes carry a body (int32 length, then an encrypted blob); codes 3 and 12
    // are a bare word.
    if (packet.code == screen::FrameData || packet.code == screen::HostMessage || packet.code == screen::HostData) {
        qint32 n = 0;
        QByteArray blob, plain;
        // A length of 0 or over the cap, a short read or a failed decryption fails the read, and
        // the code already consumed is lost.
        if (!fLink.readInt32(n) || n <= 0 || n > MaxPacket || !fLink.read(n, blob) ||
            !wire::decryptBlob(fSession.key, blob, plain))
            return false;
        // A 52-byte blob gives wireBytes 4 + 4 + 52 = 60.
        packet.wireBytes += 4 + n;
        if (packet.code == screen::FrameData)
            packet.body = plain;
        else if (!decompress(plain, packet.body))
            return false;
    }
    packet.atMs = fClock.elapsed();
    return true;
}

bool ScreenClient::readFrame(ScreenFrame &frame, int ms, int *noFrames)
{
    QElapsedTimer t;
    t.start();
    ScreenPacket p;
    for (;;) {
        // Each read gets what is left of ms: with ms 500 and 480 ms spent, the next read may wait
        // only 20 ms.
        const int left = ms - static_cast<int>(t.elapsed());
        if (left <= 0 || !readPacket(p, left))
            return false;
        if (p.code == screen::NoFrame && noFrames)
            ++*noFrames;
        if (p.code == screen::FrameFollows)
            break;
    }
    frame = ScreenFrame{};
    // The pieces of one frame follow its code 12 at once.
    for (;;) {
        // Each piece gets the full body timeout, not what remains of ms; a timeout after at least
        // one piece still yields the frame.
        if (!readPacket(p, BodyReadMs))
            return !frame.pieces.isEmpty();
        if (p.code != screen::FrameData) {
            // The packet that ended the frame is kept for the next readPacket; if it came straight
            // after code 12, the frame is empty and this returns false.
            fPending = p;
            return !frame.pieces.isEmpty();
        }
        frame.pieces.append(p.body);
        frame.atMs = p.atMs;
        // A build above the chunked ones gets exactly one piece.
        if (!fChunkedFrames)
            return true;
    }
}

bool ScreenClient::waitClosed(int ms)
{
    QElapsedTimer t;
    t.start();
    ScreenPacket p;
    while (t.elapsed() < ms) {
        // A read timeout on an open link keeps waiting; only a failed read on a closed link counts
        // as closed.
        if (!readPacket(p, SliceMs) && !fLink.isOpen())
            return true;
    }
    return false;
}

bool ScreenClient::compress(const QByteArray &in, QByteArray &out) const
{
    return fZstd ? wire::zstdCompress(in, out) : wire::zlibCompress(in, out);
}

bool ScreenClient::decompress(const QByteArray &in, QByteArray &out) const
{
    // Decompressed output over the cap fails the packet.
    return fZstd ? wire::zstdDecompress(in, out, MaxPacket) : wire::zlibDecompress(in, out, MaxPacket);
}

bool ScreenClient::sealed(qint32 code, const QByteArray &plain, bool compressed)
{
    QByteArray packed = plain;
    if (compressed && !compress(plain, packed))
        return false;
    QByteArray blob;
    if (!wire::encryptBlob(fSession.key, packed, blob))
        return false;
    // Sealed packet layout: big-endian code, big-endian blob length, then the blob.
    return fLink.write(wire::int32BE(code) + wire::int32BE(blob.size()) + blob);
}

bool ScreenClient::ack()
{
    return fLink.writeInt32(screen::FrameAck);
}

bool ScreenClient::sendInput(const QByteArray &records)
{
    // Input records are the only send compressed before sealing.
    return sealed(screen::Input, records, true);
}

bool ScreenClient::stop()
{
    return fLink.writeInt32(screen::Stop);
}

bool ScreenClient::disableInput(bool disabled)
{
    return fLink.write(wire::int32BE(screen::DisableInput) + wire::int32BE(disabled ? 1 : 0));
}

bool ScreenClient::keepAlive()
{
    return fLink.write(wire::int32BE(screen::KeepAlive) + wire::int32BE(0));
}

bool ScreenClient::sendMessage(const wire::Message &message)
{
    return sealed(screen::ViewerMessage, message.toXml(), false);
}

bool ScreenClient::sendData(const QByteArray &data)
{
    return sealed(screen::ViewerData, data, false);
}

} // namespace kolvo::viewer
