#pragma once
// The test Viewer's frame decoder: reads frame records (36-byte header, then
// a VP8 body or one compressed BMP file) as the wire format lays them out and
// pastes them into one picture of the remote screen. Written apart from the
// host's encoder: VP8 goes through libvpx's decoder, which is kept across
// frames, bitmaps through zstd or zlib and Qt's BMP reader. Plain object, one
// user thread.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <memory>

namespace kolvo::viewer {

// What one record said.
struct FrameRecord
{
    bool vp8 = false;
    int pictureWidth = 0;
    int pictureHeight = 0;
    quint8 pixelFormat = 0;        // byte 32: the bitmap's format (7 for VP8)
    quint8 picturePixelFormat = 0; // byte 33
    // Bitmap form: the rectangle (exclusive right and bottom) and body length.
    QRect rect;
    int bodyLength = 0;
    // VP8 form.
    qint32 build = 0;
    bool keyFrame = false;
    qint32 quality = 0;
    QRect pictureRect;
    QRect frameRect;
    QList<QRect> encodedRects;
    int vp8Bytes = 0;
};

class FrameDecoder
{
public:
    static constexpr int HeaderSize = 36;

    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder &) = delete;
    FrameDecoder &operator=(const FrameDecoder &) = delete;

    // Decodes the record that starts at offset, pastes it and moves offset
    // past it. False (with a reason) when the record is cut, malformed or
    // does not decode; the picture may then hold part of it.
    bool decodeFrameRecord(const QByteArray &buffer, int &offset, FrameRecord *record = nullptr,
                           QString *error = nullptr);
    // Every record of a frame buffer, in order.
    bool decodeFrameBuffer(const QByteArray &buffer, QList<FrameRecord> *records = nullptr,
                           QString *error = nullptr);

    // The remote screen as pasted so far (32-bit RGB, 0xffRRGGBB).
    const QImage &screen() const { return fScreen; }

private:
    bool decodeVp8(const QByteArray &buffer, int &offset, FrameRecord &record, QString &error);
    bool decodeBitmap(const QByteArray &buffer, int &offset, FrameRecord &record, QString &error);
    void ensureScreen(int width, int height);

    QImage fScreen;
    struct Vp8;
    std::unique_ptr<Vp8> fVp8;
};

// What psnrRgb gives for equal pictures.
constexpr double PsnrIdentical = 99.0;

// Peak signal-to-noise ratio of two pictures of one size over their RGB
// channels; PsnrIdentical when they are equal.
double psnrRgb(const QImage &a, const QImage &b);

} // namespace kolvo::viewer
