/*
 * Turns a frame buffer of back-to-back records into one picture of the remote screen held in
 * fScreen. decodeFrameBuffer walks the buffer through decodeFrameRecord, which reads the 36-byte
 * header, sizes the screen with ensureScreen and passes the body to decodeVp8 or decodeBitmap.
 * Both advance the shared offset past what they read and paste into fScreen. The libvpx context in
 * fVp8 lives as long as the decoder, so VP8 frames that build on earlier ones must go through the
 * same object in order. psnrRgb stands apart and compares two finished pictures.
 */
#include "frame_decoder.h"

#include "viewer_wire.h"

#include <QtEndian>

#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <zstd.h>

#include <cmath>

namespace kolvo::viewer {

namespace {

// Byte 34 of the header: 15 marks the VP8 form.
constexpr quint8 Vp8Marker = 15;
// A decoded bitmap never needs more than this.
constexpr qint64 MaxBitmapBytes = 256ll << 20;
// zstd frames open with these four bytes.
const QByteArray ZstdMagic = QByteArray::fromHex("28b52ffd");

// Reads four bytes at at as little-endian; the caller must already have checked that at + 4 lies
// within b.
qint32 le32(const QByteArray &b, int at)
{
    return qFromLittleEndian<qint32>(b.constData() + at);
}

qint16 le16(const QByteArray &b, int at)
{
    return qFromLittleEndian<qint16>(b.constData() + at);
}

// Four int32: left, top, right, bottom (exclusive) as a QRect.
QRect rectAt(const QByteArray &b, int at)
{
    const int l = le32(b, at), t = le32(b, at + 4), r = le32(b, at + 8), bo = le32(b, at + 12);
    // Right and bottom are exclusive on the wire, while QRect's two-point form is inclusive, so
    // one is taken off: 0,0,100,50 gives a 100x50 rectangle whose bottom-right is (99,49).
    return QRect(QPoint(l, t), QPoint(r - 1, bo - 1));
}

// Streams in into out 64 KiB at a time and returns true only when zstd reports a finished frame
// (rc 0). A decode error, input that runs out with no further output, or output past
// MaxBitmapBytes ends the loop with false.
bool zstdDecompress(const QByteArray &in, QByteArray &out)
{
    ZSTD_DStream *stream = ZSTD_createDStream();
    if (!stream)
        return false;
    ZSTD_initDStream(stream);
    ZSTD_inBuffer input{in.constData(), size_t(in.size()), 0};
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    out.clear();
    bool done = false;
    while (!done) {
        ZSTD_outBuffer output{chunk.data(), size_t(chunk.size()), 0};
        const size_t rc = ZSTD_decompressStream(stream, &output, &input);
        if (ZSTD_isError(rc))
            break;
        // Output from a turn that is not the last still belongs to the result, so it is appended
        // before rc is looked at.
        out.append(chunk.constData(), int(output.pos));
        if (rc == 0)
            done = true;
        else if (output.pos == 0 && input.pos == input.size)
            break;
        // The size is checked after each chunk, so out can pass the limit by at most one chunk
        // before the loop stops.
        if (out.size() > MaxBitmapBytes)
            break;
    }
    ZSTD_freeDStream(stream);
    return done;
}

} // namespace

// Owns one libvpx VP8 decoder context; ok records whether init succeeded, so the destructor and
// decodeVp8 only touch a context that was set up.
struct FrameDecoder::Vp8
{
    vpx_codec_ctx_t ctx{};
    bool ok = false;

    Vp8()
    {
        vpx_codec_dec_cfg_t cfg{};
        cfg.threads = 1;
        ok = vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), &cfg, 0) == VPX_CODEC_OK;
    }
    ~Vp8()
    {
        if (ok)
            vpx_codec_destroy(&ctx);
    }
};

FrameDecoder::FrameDecoder() : fVp8(std::make_unique<Vp8>()) {}

FrameDecoder::~FrameDecoder() = default;

// Makes a new black picture only when the size changes; at the same size the pasted content stays,
// so partial updates build on it.
void FrameDecoder::ensureScreen(int width, int height)
{
    if (fScreen.width() == width && fScreen.height() == height)
        return;
    fScreen = QImage(width, height, QImage::Format_RGB32);
    fScreen.fill(Qt::black);
}

// Stops at the first record that fails, leaving the records decoded before it in records. The loop
// ends because each successful record moves offset forward by at least HeaderSize.
bool FrameDecoder::decodeFrameBuffer(const QByteArray &buffer, QList<FrameRecord> *records, QString *error)
{
    int offset = 0;
    while (offset < buffer.size()) {
        FrameRecord record;
        if (!decodeFrameRecord(buffer, offset, &record, error))
            return false;
        if (records)
            records->append(record);
    }
    return true;
}

bool FrameDecoder::decodeFrameRecord(const QByteArray &buffer, int &offset, FrameRecord *out, QString *error)
{
    QString reason;
    FrameRecord record;
    bool ok = false;
    // A negative offset, or fewer than 36 bytes left, means there is no whole header to read.
    if (offset < 0 || buffer.size() - offset < HeaderSize) {
        reason = QStringLiteral("cut header");
    } else {
        const QByteArray h = buffer.mid(offset, HeaderSize);
        record.pictureWidth = le16(h, 24);
        record.pictureHeight = le16(h, 26);
        record.pixelFormat = quint8(h[32]);
        record.picturePixelFormat = quint8(h[33]);
        record.vp8 = quint8(h[34]) == Vp8Marker;
        if (record.pictureWidth <= 0 || record.pictureHeight <= 0) {
            reason = QStringLiteral("empty picture");
        } else {
            // The screen is resized before the body is checked, so a record that fails later may
            // still have reset the picture to black.
            ensureScreen(record.pictureWidth, record.pictureHeight);
            // decodeBitmap finds the header again at offset - HeaderSize, so offset has to move
            // past the header before either body decoder runs.
            offset += HeaderSize;
            ok = record.vp8 ? decodeVp8(buffer, offset, record, reason) : decodeBitmap(buffer, offset, record, reason);
        }
        if (!ok && reason.isEmpty())
            reason = QStringLiteral("bad record");
        // The header is kept for the caller either way.
        record.bodyLength = le32(h, 4);
        if (!record.vp8)
            record.rect = QRect(QPoint(le32(h, 8), le32(h, 12)), QPoint(le32(h, 16), le32(h, 20)));
    }
    if (out)
        *out = record;
    if (!ok && error)
        *error = reason;
    return ok;
}

// Unpacks the body with zstd when it starts with the zstd magic and with zlib otherwise, loads it
// as a BMP and copies it into fScreen at the rectangle's top-left corner, skipping pixels that
// fall outside the screen.
bool FrameDecoder::decodeBitmap(const QByteArray &buffer, int &offset, FrameRecord &record, QString &error)
{
    const QByteArray h = buffer.mid(offset - HeaderSize, HeaderSize);
    const int length = le32(h, 4);
    // Written as buffer.size() - offset so that offset + length cannot overflow; the body must be
    // non-empty and fit in what remains.
    if (length <= 0 || length > buffer.size() - offset) {
        error = QStringLiteral("bad body length %1").arg(length);
        return false;
    }
    const QByteArray body = buffer.mid(offset, length);
    // offset moves past the body before it is unpacked, so a body that fails to decode is still
    // skipped.
    offset += length;
    QByteArray bmp;
    const bool unpacked = body.startsWith(ZstdMagic) ? zstdDecompress(body, bmp)
                                                      : wire::zlibDecompress(body, bmp, MaxBitmapBytes);
    if (!unpacked) {
        error = QStringLiteral("body does not decompress");
        return false;
    }
    QImage piece;
    if (!piece.loadFromData(bmp, "BMP")) {
        error = QStringLiteral("body is no BMP");
        return false;
    }
    const QRect rect(QPoint(le32(h, 8), le32(h, 12)), QPoint(le32(h, 16), le32(h, 20)));
    // The BMP must be exactly as large as the rectangle built from the header corners: corners
    // (0,0) and (9,9) give 10x10.
    if (piece.size() != rect.size()) {
        error = QStringLiteral("BMP size differs from the rectangle");
        return false;
    }
    // Converting first lets pixel() return RGB whatever the BMP's bit depth.
    const QImage rgb = piece.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const int sy = rect.top() + y;
        if (sy < 0 || sy >= fScreen.height())
            continue;
        for (int x = 0; x < rgb.width(); ++x) {
            const int sx = rect.left() + x;
            if (sx >= 0 && sx < fScreen.width())
                fScreen.setPixel(sx, sy, rgb.pixel(x, y));
        }
    }
    return true;
}

// The body is five int32 words (words 1 and 2 unused), the picture and frame rectangles, a count
// n, then n rectangles, an int32 length and that many VP8 bytes. Only the encoded rectangles are
// copied into the screen.
bool FrameDecoder::decodeVp8(const QByteArray &buffer, int &offset, FrameRecord &record, QString &error)
{
    // build, 0, 0, key, quality, picture rect, frame rect, n
    constexpr int Fixed = 5 * 4 + 16 + 16 + 4;
    // Fixed is 56 bytes: 20 for the five words, 16 for each rectangle and 4 for n.
    if (buffer.size() - offset < Fixed) {
        error = QStringLiteral("cut VP8 body");
        return false;
    }
    record.build = le32(buffer, offset);
    record.keyFrame = le32(buffer, offset + 12) != 0;
    record.quality = le32(buffer, offset + 16);
    record.pictureRect = rectAt(buffer, offset + 20);
    record.frameRect = rectAt(buffer, offset + 36);
    const qint32 n = le32(buffer, offset + 52);
    offset += Fixed;
    // qint64 keeps n * 16 from overflowing; the extra 4 covers the VP8 length word. For example, n
    // = 2 needs 36 bytes after the fixed part.
    if (n < 0 || qint64(n) * 16 + 4 > buffer.size() - offset) {
        error = QStringLiteral("bad rectangle count %1").arg(n);
        return false;
    }
    for (int i = 0; i < n; ++i)
        record.encodedRects.append(rectAt(buffer, offset + i * 16));
    offset += n * 16;
    const qint32 length = le32(buffer, offset);
    offset += 4;
    if (length <= 0 || length > buffer.size() - offset) {
        error = QStringLiteral("bad VP8 length %1").arg(length);
        return false;
    }
    record.vp8Bytes = length;
    const auto *data = reinterpret_cast<const uint8_t *>(buffer.constData() + offset);
    // offset is already past the VP8 data, so a decode failure still leaves it at the next record.
    offset += length;
    if (!fVp8->ok || vpx_codec_decode(&fVp8->ctx, data, unsigned(length), nullptr, 0) != VPX_CODEC_OK) {
        error = QStringLiteral("VP8 does not decode");
        return false;
    }
    vpx_codec_iter_t iter = nullptr;
    // Only the first picture from the iterator is used.
    vpx_image_t *img = vpx_codec_get_frame(&fVp8->ctx, &iter);
    if (!img) {
        error = QStringLiteral("VP8 gave no picture");
        return false;
    }
    QImage decoded(int(img->d_w), int(img->d_h), QImage::Format_RGB32);
    libyuv::I420ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                       img->stride[2], decoded.bits(), int(decoded.bytesPerLine()), int(img->d_w), int(img->d_h));
    // Only the encoded rectangles are new; the rest of the screen stays.
    const QRect bounds = fScreen.rect().intersected(decoded.rect());
    for (const QRect &r : record.encodedRects) {
        const QRect part = r.intersected(bounds);
        for (int y = part.top(); y <= part.bottom(); ++y) {
            const QRgb *src = reinterpret_cast<const QRgb *>(decoded.constScanLine(y));
            QRgb *dst = reinterpret_cast<QRgb *>(fScreen.scanLine(y));
            for (int x = part.left(); x <= part.right(); ++x)
                dst[x] = src[x] | 0xff000000u;
        }
    }
    return true;
}

// Sums squared differences over R, G and B for every pixel, divides by 3 * w * h to get the mean,
// and returns 10 * log10(255² / MSE). Pictures of different sizes, or a null a, give 0. Example: a
// 1x1 pair that differs by 3 in one channel gives sum 9, MSE 3 and about 43.4 dB.
double psnrRgb(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return 0.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const QRgb *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const double dr = qRed(p[col]) - qRed(q[col]);
            const double dg = qGreen(p[col]) - qGreen(q[col]);
            const double db = qBlue(p[col]) - qBlue(q[col]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    // Equal pictures would divide by zero, so they get the fixed PsnrIdentical value instead.
    if (sum == 0)
        return PsnrIdentical;
    const double mse = sum / (3.0 * x.width() * x.height());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace kolvo::viewer
