#pragma once
// The capture thread of one control session, platform-neutral part: the
// stream settings, the hand-over of frame buffers to the worker's screen
// channel, and the frame writers that turn changed rectangles into frame
// records. The screen channel creates it and stops it; the input thread
// (TScreenEvent) changes its settings and wakes it. Shared between the two
// through shared pointers.

#include "common/common_utils.h"
#include "common/geometry.h"
#include "screen/xml_rsp_config_msg.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRecursiveMutex>
#include <QRect>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class QIODevice;
class QPainter;
class TScreenFrame;
class TVpxEncoder;

// The 36-byte header of every frame record, little-endian on the wire.
struct TSendRecord
{
    static constexpr int HeaderSize = 36;
    // Byte 32 of a VP8 record and byte 34, which tells the two forms apart.
    static constexpr uint8_t VpxFormatCode = 7;
    static constexpr uint8_t VpxMarker = 15;

    int32_t reserved = 0;
    int32_t bodyLength = 0;        // bitmap form: the compressed body's length
    int32_t x1 = 0, y1 = 0;        // bitmap form: inclusive corners
    int32_t x2 = 0, y2 = 0;
    int16_t pictureWidth = 0;
    int16_t pictureHeight = 0;
    uint32_t extra = 0;
    uint8_t pixelFormat = 0;       // of the bitmap (7 for VP8)
    uint8_t picturePixelFormat = 0;
    uint8_t marker = 0;            // 15 for VP8, 0 for bitmaps
    uint8_t zero = 0;

    QByteArray toBytes() const;
};

// Why a capture run ended.
enum class TCaptureEnd {
    Running,
    Stopped,       // asked to stop
    EncodeFailed,  // a frame writer failed
    DisplayFailed, // the display stream did not start or ended by itself
};

class TScreenCapture : public QThread
{
public:
    static constexpr int InitialFrameSide = 100;
    static constexpr int FrameBpp = 4;
    // Level of zstd for bitmap bodies; zlib uses its default.
    static constexpr int ZstdLevel = 3;
    static constexpr int ZlibLevel = -1;

    TScreenCapture();
    // Stops and joins the thread first.
    ~TScreenCapture() override;

    // Set by the input thread after it changed fRspConfig; cleared by the
    // screen channel when it reports the new settings.
    void notifyUpdateRspConfig() { fConfigChanged = true; }

    // Asks the thread to stop, wakes every wait of it and joins it. Safe to
    // call more than once and from several threads, never from the thread.
    void stopCapture();
    TCaptureEnd captureEnd() const { return fEnd.load(); }

    // Settings the input thread may change while the capture runs, under
    // the record's own lock.
    void setPixelDepth(uint8_t depth);
    void setCodec(uint32_t codecType, uint32_t quality);
    struct Settings
    {
        uint8_t pixelFormat = 0;
        uint32_t codecType = 0;
        uint32_t codecQuality = 0;
    };
    Settings settings();
    // Replaces the whole record (before the start); codec_type is sanitised.
    void loadRspConfig(const QByteArray &bytes);
    // The record in its text form; clears fConfigChanged under the same lock.
    QByteArray takeChangedRspConfig(bool &changed);

    // The screen channel's side: takes the whole frame buffer waiting in
    // fOutput (empty when there is none) and, when it got one, lets the
    // capture go on.
    QByteArray takeOutput();

    // Frame writers: each appends whole records to out while it holds
    // fOutputLocker. The painter, when given, receives every copied
    // rectangle too.
    bool writeVpxFrame(QByteArray &out, const QImage &picture, TScreenFrame &frame, QPainter *painter,
                       const QList<QRect> &rects, uint32_t extra);
    static void writeVpxSendRecord(QIODevice &out, const std::vector<uint8_t> &vpxData, TSendRecord header,
                                   const std::vector<TRect> &rects, const TRect &pictureRect,
                                   const TRect &frameRect, bool keyFrame, uint32_t quality);
    bool writeLegacyFrame(QByteArray &out, const QImage &picture, QPainter *painter, const QList<QRect> &rects,
                          TCommonUtils::TVclPixelFormat pixelFormat);

    QSemaphore fFrameReady{1};
    QSemaphore fFrameConsumed{1};
    QSemaphore fCaptureSignal{1};
    QByteArray fOutput;
    QRecursiveMutex fOutputLocker;
    std::atomic<bool> fUseZstd{false};
    std::atomic<bool> fVpxAllowed{false};
    TXmlRspConfigMsg fRspConfig;
    std::atomic<bool> fConfigChanged{false};
    std::unique_ptr<TScreenFrame> fScreenFrame;
    std::unique_ptr<TVpxEncoder> fEncoder;

protected:
    // The platform capturer runs the loop; the base has none.
    void run() override {}

    // Releases a permit when the semaphore has none.
    static void signalOnce(QSemaphore &semaphore);
    void finish(TCaptureEnd end) { fEnd = end; }

    std::atomic<TCaptureEnd> fEnd{TCaptureEnd::Running};
};
