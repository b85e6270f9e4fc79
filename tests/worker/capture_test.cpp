// The capture thread on the fake display: the first frame, the growth of
// changed rectangles, codec changes, a resize, lost pixels and a lost
// display; and the frame records byte for byte.

#include "capture_support.h"

#include "screen/screen_capture_mac.h"
#include "screen/screen_frame.h"
#include "screen/vpx_encoder.h"

#include <QtEndian>

#include <algorithm>

#include <gtest/gtest.h>

using namespace kolvo::test;

namespace {

// Reads a little-endian 32-bit value at byte offset at, with no bounds check.
qint32 le32(const QByteArray &b, int at)
{
    return qFromLittleEndian<qint32>(b.constData() + at);
}

// A capture on the fake display with the given opening settings.
std::unique_ptr<TScreenCaptureMac> startCapture(uint32_t codec, uint32_t quality, bool vpxAllowed, bool zstd = true)
{
    // Settings are set before start() so the first frame already uses them. With fVpxAllowed
    // false, a request for codec 1 ends up as bitmaps.
    auto capture = std::make_unique<TScreenCaptureMac>();
    capture->fVpxAllowed = vpxAllowed;
    capture->fUseZstd = zstd;
    capture->setPixelDepth(32);
    capture->setCodec(codec, quality);
    capture->start();
    return capture;
}

QImage gradient(int w, int h)
{
    // qRgb gives opaque pixels, so the premultiplied format holds the colours unchanged.
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x + y) & 0xff));
    return image;
}

} // namespace

TEST(FrameRecords, VpxRecordHeaderAndBodyStart)
{
    TScreenCapture capture;
    const QImage picture = gradient(1366, 768);
    QByteArray out;
    // The whole picture is passed as the only changed rectangle, with no earlier picture, into the
    // capture's own screen frame.
    ASSERT_TRUE(capture.writeVpxFrame(out, picture, *capture.fScreenFrame, nullptr, {picture.rect()}, 0));
    ASSERT_GT(out.size(), 36 + 56);
    // For a VP8 record, the first 24 header bytes are zero.
    EXPECT_EQ(out.left(24), QByteArray(24, '\0'));
    EXPECT_EQ(qFromLittleEndian<qint16>(out.constData() + 24), 1366);
    EXPECT_EQ(qFromLittleEndian<qint16>(out.constData() + 26), 768);
    EXPECT_EQ(le32(out, 28), 0);
    EXPECT_EQ(out.mid(32, 4), QByteArray::fromHex("07070f00"));
    // The fixed values at offsets 32 and 36 are checked exactly as they stand.
    EXPECT_EQ(le32(out, 36), 70511);
    EXPECT_EQ(le32(out, 40), 0);
    EXPECT_EQ(le32(out, 44), 0);
    EXPECT_EQ(le32(out, 48), 1); // the first frame is a key frame
    EXPECT_EQ(le32(out, 52), 2); // the encoder's starting level

    FrameDecoder decoder;
    QList<FrameRecord> records;
    QString error;
    // The record must also decode back into a picture that meets the PSNR threshold.
    ASSERT_TRUE(decoder.decodeFrameBuffer(out, &records, &error)) << error.toStdString();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].pictureRect, QRect(0, 0, 1366, 768));
    EXPECT_EQ(records[0].frameRect, QRect(0, 0, 1366, 768));
    EXPECT_GE(kolvo::viewer::psnrRgb(decoder.screen(), picture), kMinPsnr);
}

TEST(FrameRecords, BitmapRecordHeaderAndBody)
{
    for (bool zstd : {true, false}) {
        SCOPED_TRACE(zstd ? "zstd" : "zlib");
        TScreenCapture capture;
        capture.fUseZstd = zstd;
        const QImage picture = gradient(64, 48);
        QByteArray out;
        // QRect(QPoint(10, 20), QPoint(29, 39)) is 20x20 with inclusive corners, and the header
        // stores those corners unchanged at offsets 8 to 20.
        ASSERT_TRUE(capture.writeLegacyFrame(out, picture, nullptr, {QRect(QPoint(10, 20), QPoint(29, 39))},
                                             TCommonUtils::pf32bit));
        EXPECT_EQ(le32(out, 0), 0);
        // Offset 4 holds the body length: everything after the 36-byte header.
        EXPECT_EQ(le32(out, 4), out.size() - 36);
        EXPECT_EQ(le32(out, 8), 10);
        EXPECT_EQ(le32(out, 12), 20);
        EXPECT_EQ(le32(out, 16), 29);
        EXPECT_EQ(le32(out, 20), 39);
        EXPECT_EQ(qFromLittleEndian<qint16>(out.constData() + 24), 64);
        EXPECT_EQ(qFromLittleEndian<qint16>(out.constData() + 26), 48);
        EXPECT_EQ(le32(out, 28), 0);
        EXPECT_EQ(out.mid(32, 4), QByteArray::fromHex("07070000"));
        // Only the zstd body starts with the zstd frame magic.
        EXPECT_EQ(out.mid(36, 4) == QByteArray::fromHex("28b52ffd"), zstd);

        FrameDecoder decoder;
        ASSERT_TRUE(decoder.decodeFrameBuffer(out));
        for (int y = 20; y < 40; ++y)
            for (int x = 10; x < 30; ++x)
                ASSERT_EQ(decoder.screen().pixel(x, y), picture.pixel(x, y) | 0xff000000u) << x << "," << y;
    }
}

TEST(FrameRecords, BitmapRecordsInEveryPixelFormat)
{
    struct Case
    {
        int depth;
        quint8 code;
    };
    TScreenCapture capture;
    capture.fUseZstd = true;
    const QImage picture = gradient(48, 32);
    // Each depth must produce its own code in byte 32, while byte 33 stays 7.
    for (const Case &c : {Case{1, 1}, Case{4, 2}, Case{8, 3}, Case{15, 4}, Case{16, 5}, Case{24, 6}, Case{32, 7}}) {
        SCOPED_TRACE(c.depth);
        QByteArray out;
        ASSERT_TRUE(capture.writeLegacyFrame(out, picture, nullptr, {QRect(4, 4, 20, 10)},
                                             TCommonUtils::intToPixelFormat(c.depth)));
        EXPECT_EQ(quint8(out[32]), c.code);
        EXPECT_EQ(quint8(out[33]), 7);
        FrameDecoder decoder;
        QList<FrameRecord> records;
        ASSERT_TRUE(decoder.decodeFrameBuffer(out, &records));
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].rect, QRect(4, 4, 20, 10));
    }
}

TEST(FrameRecords, BitmapWriterFailsWithoutAnyRecord)
{
    TScreenCapture capture;
    const QImage picture = gradient(64, 48);
    // Both cases fail: an empty list, and rectangles wholly outside the 64x48 picture. out stays
    // empty.
    const QList<QList<QRect>> cases = {{}, {QRect(100, 100, 10, 10), QRect(-20, -20, 5, 5)}};
    for (const QList<QRect> &rects : cases) {
        QByteArray out;
        EXPECT_FALSE(capture.writeLegacyFrame(out, picture, nullptr, rects, TCommonUtils::pf32bit));
        EXPECT_TRUE(out.isEmpty());
    }
}

TEST(IdleBackoff, WaitsGrowWithQuietRounds)
{
    TIdleBackoff backoff;
    // Quiet rounds 1-3 wait for nothing, rounds 4-5 wait 10, rounds 6-10 wait 10 and 100, and
    // round 11 onward waits 10, 100 and 100 with no further growth.
    const std::vector<std::vector<int>> expected = {
        {}, {}, {}, {10}, {10}, {10, 100}, {10, 100}, {10, 100}, {10, 100}, {10, 100}, {10, 100, 100},
    };
    // The first round of a run sees the whole screen changed.
    EXPECT_TRUE(backoff.plan(true).empty());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(backoff.plan(false), expected[i]) << "quiet round " << i + 1;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(backoff.plan(false), (std::vector<int>{10, 100, 100}));
    // A change ends the back-off at once, and so does a wake-up.
    EXPECT_TRUE(backoff.plan(true).empty());
    for (int i = 0; i < 6; ++i)
        backoff.plan(false);
    // woke() resets the count even though no change was seen.
    backoff.woke();
    EXPECT_TRUE(backoff.plan(false).empty());
}

TEST(Capture, FirstFrameCoversTheWholeScreen)
{
    struct Case
    {
        const char *name;
        uint32_t codec;
        bool zstd;
        double minPsnr;
    };
    // Bitmaps must reproduce the screen exactly, while VP8 only needs to pass kMinPsnr.
    for (const Case &c : {Case{"bitmaps zstd", 0, true, PsnrIdentical}, Case{"bitmaps zlib", 0, false, PsnrIdentical},
                          Case{"vp8", 1, true, kMinPsnr}}) {
        SCOPED_TRACE(c.name);
        FakeDisplay display;
        display.paintBlocks();
        auto capture = startCapture(c.codec, 0, true, c.zstd);
        FrameDecoder decoder;
        const QByteArray frame = takeFrame(*capture);
        QList<FrameRecord> records;
        ASSERT_TRUE(decoder.decodeFrameBuffer(frame, &records));
        ASSERT_EQ(records.size(), 1);
        if (c.codec == 1) {
            EXPECT_TRUE(records[0].vp8);
            EXPECT_TRUE(records[0].keyFrame);
            EXPECT_EQ(records[0].encodedRects, QList<QRect>{QRect(0, 0, 320, 240)});
        } else {
            EXPECT_EQ(records[0].rect, QRect(0, 0, 320, 240));
        }
        EXPECT_GE(kolvo::viewer::psnrRgb(decoder.screen(), display.picture()), c.minPsnr);
    }
}

TEST(Capture, ChangedRectanglesGrowTwiceAndClipAtTheEdges)
{
    struct Case
    {
        QRect change;
        QRect sent;
    };
    // Each change grows by 4 pixels on every side and is clipped to the 320x240 screen. A pixel at
    // (100, 100) is sent as (96, 96)-(104, 104) inclusive, and a pixel at (0, 0) as a 5x5 square.
    const std::vector<Case> cases = {
        {QRect(100, 100, 1, 1), QRect(QPoint(96, 96), QPoint(104, 104))},
        {QRect(0, 0, 1, 1), QRect(0, 0, 5, 5)},
        {QRect(319, 239, 1, 1), QRect(315, 235, 5, 5)},
        {QRect(50, 60, 10, 4), QRect(46, 56, 18, 12)},
    };
    FakeDisplay display;
    auto capture = startCapture(0, 0, false);
    FrameDecoder decoder;
    ASSERT_TRUE(decoder.decodeFrameBuffer(takeFrame(*capture)));
    uint32_t colour = 0xff102030;
    for (const Case &c : cases) {
        // A new colour each round, so every fill is a real change.
        colour += 0x00203040;
        display.screen().fill(c.change, colour);
        QList<FrameRecord> records;
        // The records are those of the frame that matched the screen exactly.
        ASSERT_TRUE(decodeUntil(*capture, decoder, display.picture(), PsnrIdentical, &records));
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].rect, c.sent) << c.change.x() << "," << c.change.y();
    }
}

// A change reported while the loop takes the last round's rectangles is
// never lost: each one brings a frame.
TEST(Capture, EveryChangeBringsAFrame)
{
    FakeDisplay display;
    auto capture = startCapture(0, 0, false);
    FrameDecoder decoder;
    ASSERT_TRUE(decoder.decodeFrameBuffer(takeFrame(*capture)));
    for (int i = 0; i < 150; ++i) {
        // Each change must bring its own frame within 2 s; a single lost change fails the test.
        display.screen().fill(QRect((i * 37) % 300, (i * 23) % 220, 3, 3), 0xff000000u + uint32_t(i) * 0x010307);
        const QByteArray frame = takeFrame(*capture, 2000);
        ASSERT_FALSE(frame.isEmpty()) << "change " << i << " brought no frame";
        ASSERT_TRUE(decoder.decodeFrameBuffer(frame));
    }
    EXPECT_EQ(kolvo::viewer::psnrRgb(decoder.screen(), display.picture()), PsnrIdentical);
}

TEST(Capture, CallWithoutPixelsRestartsTheStreamWithTheWholeScreen)
{
    FakeDisplay display;
    display.paintBlocks();
    auto capture = startCapture(0, 0, false);
    FrameDecoder decoder;
    ASSERT_TRUE(decodeUntil(*capture, decoder, display.picture(), PsnrIdentical));
    const int starts = capture->streamStarts();

    // The fill lands while the pixels cannot be read. The test waits until the capture has
    // restarted its stream before going on.
    display.screen().setUnreadable(true);
    display.screen().fill(QRect(40, 40, 30, 30), 0xffff8000);
    ASSERT_TRUE(waitFor([&] { return capture->streamStarts() > starts; }, kWaitMs));
    // Made while still unreadable. Neither this change nor the one at (40, 40) is reported on its
    // own, so only a whole-screen record can show them both.
    display.screen().fill(QRect(200, 100, 8, 8), 0xff00ff80);
    display.screen().setUnreadable(false);

    QList<FrameRecord> records;
    ASSERT_TRUE(decodeUntil(*capture, decoder, display.picture(), PsnrIdentical, &records));
    ASSERT_FALSE(records.isEmpty());
    EXPECT_EQ(records.last().rect, QRect(0, 0, 320, 240));
}

TEST(Capture, ResizedScreenGivesAKeyFrameOfTheNewSize)
{
    FakeDisplay display;
    display.paintBlocks();
    // A fixed level: a loaded machine must not move the picture's quality.
    auto capture = startCapture(1, 1, true);
    FrameDecoder decoder;
    ASSERT_TRUE(decodeUntil(*capture, decoder, display.picture(), kMinPsnr));

    display.screen().resize(400, 300);
    display.paintBlocks(3);
    QList<FrameRecord> records;
    bool sawKey = false;
    QElapsedTimer t;
    t.start();
    // Takes frames until the decoded screen has the new size and is close enough. Every record at
    // width 400 must have height 300, and at least one of them must be a key frame.
    while (t.elapsed() < kWaitMs) {
        const QByteArray frame = takeFrame(*capture);
        ASSERT_FALSE(frame.isEmpty());
        ASSERT_TRUE(decoder.decodeFrameBuffer(frame, &records));
        for (const FrameRecord &r : records) {
            if (r.pictureWidth == 400) {
                sawKey = sawKey || r.keyFrame;
                EXPECT_EQ(r.pictureHeight, 300);
            }
        }
        if (decoder.screen().size() == QSize(400, 300)
            && kolvo::viewer::psnrRgb(decoder.screen(), display.picture()) >= kMinPsnr)
            break;
    }
    EXPECT_TRUE(sawKey);
    EXPECT_GE(kolvo::viewer::psnrRgb(decoder.screen(), display.picture()), kMinPsnr);
}

TEST(Capture, RefusedVpxKeepsThePicture)
{
    FakeDisplay display;
    display.paintBlocks();
    auto capture = startCapture(1, 0, false);
    FrameDecoder decoder;
    QList<FrameRecord> records;
    ASSERT_TRUE(decodeUntil(*capture, decoder, display.picture(), PsnrIdentical, &records));
    EXPECT_FALSE(records[0].vp8);
    // The settings report bitmaps even though VP8 was asked for.
    EXPECT_EQ(capture->settings().codecType, 0u);

    // Asked again in the middle of the stream: still bitmaps, and the rest
    // of the screen keeps its real pixels.
    capture->setCodec(1, 0);
    display.screen().fill(QRect(150, 150, 4, 4), 0xffabcdef);
    ASSERT_TRUE(decodeUntil(*capture, decoder, display.picture(), PsnrIdentical, &records));
    for (const FrameRecord &r : records)
        EXPECT_FALSE(r.vp8);
    EXPECT_EQ(capture->settings().codecType, 0u);
    // Converted to RGB32 so it compares with the format picture() returns.
    EXPECT_EQ(capture->screenImageCopy().convertToFormat(QImage::Format_RGB32), display.picture());
}

TEST(Capture, SwitchFromBitmapsToVpxSendsTheWholeScreen)
{
    FakeDisplay display;
    display.paintBlocks();
    auto capture = startCapture(0, 0, true);
    FrameDecoder decoder;
    ASSERT_TRUE(decodeUntil(*capture, decoder, display.picture(), PsnrIdentical));

    capture->setCodec(1, 1);
    display.screen().fill(QRect(10, 10, 4, 4), 0xff445566);
    const QByteArray frame = takeFrame(*capture);
    QList<FrameRecord> records;
    ASSERT_TRUE(decoder.decodeFrameBuffer(frame, &records));
    // The buffer may also hold the round of the small change after it.
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records[0].vp8);
    EXPECT_TRUE(records[0].keyFrame);
    // The first record after the switch is a VP8 key frame of the whole screen.
    EXPECT_EQ(records[0].encodedRects, QList<QRect>{QRect(0, 0, 320, 240)});
    for (const FrameRecord &r : records)
        EXPECT_TRUE(r.vp8);
    FrameDecoder fresh;
    // A decoder with no earlier state reaches the picture from this buffer alone.
    ASSERT_TRUE(fresh.decodeFrameBuffer(frame));
    EXPECT_GE(kolvo::viewer::psnrRgb(fresh.screen(), display.picture()), kMinPsnr);
}

TEST(Capture, FixedQualityReachesTheFirstFrame)
{
    struct Case
    {
        uint32_t asked;
        qint32 used;
    };
    // Levels 1 and 3 are kept. 0 and 9 fall back to 2.
    for (const Case &c : {Case{0, 2}, Case{1, 1}, Case{3, 3}, Case{9, 2}}) {
        SCOPED_TRACE(c.asked);
        FakeDisplay display;
        auto capture = startCapture(1, c.asked, true);
        QList<FrameRecord> records;
        FrameDecoder decoder;
        ASSERT_TRUE(decoder.decodeFrameBuffer(takeFrame(*capture), &records));
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].quality, c.used);
    }
}

TEST(Capture, QualityChangeAppliesAfterAFrameWithAKeyFrame)
{
    FakeDisplay display;
    auto capture = startCapture(1, 0, true);
    FrameDecoder decoder;
    ASSERT_TRUE(decoder.decodeFrameBuffer(takeFrame(*capture)));
    capture->setCodec(1, 3);
    // The change is looked at when a frame was taken; later rounds carry
    // the new level, the first of them as a key frame.
    QList<FrameRecord> all;
    // Up to 10 rounds, each with a new small change, until a record at level 3 appears.
    for (int i = 0; i < 10 && std::none_of(all.begin(), all.end(), [](const FrameRecord &r) { return r.quality == 3; });
         ++i) {
        display.screen().fill(QRect(i * 10, 0, 8, 8), 0xff112233 + uint32_t(i) * 0x10101);
        QList<FrameRecord> records;
        ASSERT_TRUE(decoder.decodeFrameBuffer(takeFrame(*capture), &records));
        all += records;
    }
    const auto firstAtThree = std::find_if(all.begin(), all.end(), [](const FrameRecord &r) { return r.quality == 3; });
    ASSERT_NE(firstAtThree, all.end());
    // The first record at the new level must be a key frame.
    EXPECT_TRUE(firstAtThree->keyFrame);
}

TEST(Capture, DisplayThatFailsEndsTheCapture)
{
    {
        FakeDisplay display;
        display.screen().setUnavailable(true);
        auto capture = startCapture(0, 0, false);
        // wait returns true once the capture thread has ended.
        ASSERT_TRUE(capture->wait(kWaitMs));
        EXPECT_EQ(capture->captureEnd(), TCaptureEnd::DisplayFailed);
    }
    {
        FakeDisplay display;
        auto capture = startCapture(0, 0, false);
        ASSERT_FALSE(takeFrame(*capture).isEmpty());
        display.screen().disconnect();
        ASSERT_TRUE(capture->wait(kWaitMs));
        EXPECT_EQ(capture->captureEnd(), TCaptureEnd::DisplayFailed);
    }
    {
        FakeDisplay display;
        auto capture = startCapture(0, 0, false);
        ASSERT_FALSE(takeFrame(*capture).isEmpty());
        capture->stopCapture();
        EXPECT_EQ(capture->captureEnd(), TCaptureEnd::Stopped);
        // Stopping also closes every stream the capture opened on the display.
        EXPECT_EQ(display.screen().openStreams(), 0);
    }
}
