// The VP8 encoder against libvpx's own decoder: key frames carry the whole
// picture, later frames only the macroblocks around what changed, and a new
// picture size always starts over with a key frame. VP8 is lossy, so
// pictures are compared by PSNR against the threshold below.

#include "screen/screen_frame.h"
#include "screen/vpx_encoder.h"
#include "vp8_test_support.h"

#include "../regions/region_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vp8test;

namespace {

// Screen content at the encoder's quantisers stays well above this.
constexpr double kMinPsnr = 30.0;

// Opens the encoder's state to the tests.
class Probe : public TVpxEncoder
{
public:
    using TVpxEncoder::fActiveMap;
    using TVpxEncoder::fActiveMapBuffer;
    using TVpxEncoder::fCodec;
    using TVpxEncoder::fConfig;
    using TVpxEncoder::fForceKeyFrame;
    using TVpxEncoder::fImage;
    using TVpxEncoder::fImageBuffer;
    using TVpxEncoder::fInited;

    // Passes the whole picture as the rectangle, with 4 bytes per pixel and exactly the picture's
    // byte count. region is in and out: after encode it holds the rectangles actually encoded, and
    // key reports whether a key frame was made.
    bool encodePicture(const Picture &pic, TRegion &region, std::vector<uint8_t> &out, bool &key)
    {
        out.clear();
        return encode(pic.bgra.data(), pic.bgra.size(), TRect(0, 0, pic.width, pic.height), 4, region, out, key);
    }
    int lastQuantizer()
    {
        int q = -1;
        // q stays -1 if the control call does not write it, so a failed query shows up as out of
        // range.
        vpx_codec_control(&fCodec, VP8E_GET_LAST_QUANTIZER_64, &q);
        return q;
    }
};

// Luma width and height round up to multiples of 16, and the chroma stride is half the aligned
// width rounded up to 16. For example 1x1 gives 16x16 with chroma stride 16, and 48x16 gives
// chroma stride 32 because 24 rounds up.
TEST(VpxEncoder, ImageLayout)
{
    struct Case
    {
        TSize size;
        int alignedWidth, alignedHeight, chromaStride;
    };
    const std::vector<Case> cases = {
        {{1366, 768}, 1376, 768, 688},
        {{1920, 1080}, 1920, 1088, 960},
        {{1, 1}, 16, 16, 16},
        {{17, 33}, 32, 48, 16},
        {{48, 16}, 48, 16, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        std::unique_ptr<vpx_image_t> img;
        std::vector<uint8_t> buf;
        TVpxEncoder::createImage(c.size, img, buf);
        // Each chroma plane has alignedHeight/2 rows: at 1366x768 that is 384 * 688 bytes, after
        // 1376 * 768 luma bytes.
        const size_t chroma = size_t(c.alignedHeight / 2) * c.chromaStride;
        ASSERT_EQ(buf.size(), size_t(c.alignedWidth) * c.alignedHeight + 2 * chroma);
        // Every byte, padding included, starts at 128.
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 128; }));
        EXPECT_EQ(img->fmt, VPX_IMG_FMT_YV12);
        EXPECT_EQ(img->d_w, unsigned(c.size.width));
        EXPECT_EQ(img->d_h, unsigned(c.size.height));
        EXPECT_EQ(img->w, unsigned(c.size.width));
        EXPECT_EQ(img->h, unsigned(c.size.height));
        EXPECT_EQ(img->x_chroma_shift, 1u);
        EXPECT_EQ(img->y_chroma_shift, 1u);
        EXPECT_EQ(img->planes[0], buf.data());
        EXPECT_EQ(img->stride[0], c.alignedWidth);
        EXPECT_EQ(img->planes[1], buf.data() + size_t(c.alignedWidth) * c.alignedHeight);
        EXPECT_EQ(img->planes[2], img->planes[1] + chroma);
        EXPECT_EQ(img->stride[1], c.chromaStride);
        EXPECT_EQ(img->stride[2], c.chromaStride);
        // The image does not own its memory: buf holds the pixels, so buf must outlive img.
        EXPECT_EQ(img->img_data, nullptr);
        EXPECT_EQ(img->self_allocd, 0);
    }
}

TEST(VpxEncoder, ConfigurationAndActiveMapSize)
{
    Probe enc;
    Picture pic(1366, 768);
    paintDesktop(pic);
    TRegion region;
    std::vector<uint8_t> out;
    bool key = false;
    ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
    // One map byte per 16x16 macroblock. 768 / 16 gives 48 rows, and 1366 / 16 = 85.375 rounds up
    // to 86 columns.
    EXPECT_EQ(enc.fActiveMap.rows, 48u);
    EXPECT_EQ(enc.fActiveMap.cols, 86u);
    EXPECT_EQ(enc.fActiveMapBuffer.size(), 48u * 86u);

    const vpx_codec_enc_cfg_t &cfg = enc.fConfig;
    EXPECT_EQ(cfg.g_w, 1366u);
    EXPECT_EQ(cfg.g_h, 768u);
    EXPECT_EQ(cfg.g_timebase.num, 1);
    EXPECT_EQ(cfg.g_timebase.den, 1000000);
    EXPECT_EQ(cfg.g_pass, VPX_RC_ONE_PASS);
    EXPECT_EQ(cfg.g_lag_in_frames, 0u);
    EXPECT_EQ(cfg.kf_min_dist, 10000u);
    EXPECT_EQ(cfg.kf_max_dist, 10000u);
    // Half the hardware threads, rounded up.
    EXPECT_EQ(cfg.g_threads, (std::thread::hardware_concurrency() + 1) / 2);
    EXPECT_EQ(cfg.rc_dropframe_thresh, 0u);
    EXPECT_EQ(cfg.rc_end_usage, VPX_VBR);
    EXPECT_EQ(cfg.rc_undershoot_pct, 100u);
    EXPECT_EQ(cfg.rc_overshoot_pct, 15u);
    EXPECT_EQ(cfg.g_profile, 2u);
    EXPECT_EQ(cfg.rc_target_bitrate, 1000u);
}

TEST(VpxEncoder, FirstFrameIsAKeyFrameOfTheWholePicture)
{
    Probe enc;
    Picture pic(1366, 768);
    paintDesktop(pic);
    // Whatever region is passed, a key frame rewrites it to the whole picture and marks every
    // macroblock active.
    TRegion region(TRect(5, 5, 6, 6)); // whatever changed, the first frame covers all
    std::vector<uint8_t> out;
    bool key = false;
    ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
    EXPECT_TRUE(key);
    EXPECT_EQ(regionRects(region), std::vector<TRect>{TRect(0, 0, 1366, 768)});
    EXPECT_TRUE(std::all_of(enc.fActiveMapBuffer.begin(), enc.fActiveMapBuffer.end(), [](uint8_t c) { return c == 1; }));
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(isKeyFrame(out));

    vpx_codec_stream_info_t si{};
    // sz must be set before the peek, which reads the size from the key frame's header.
    si.sz = sizeof(si);
    ASSERT_EQ(vpx_codec_peek_stream_info(vpx_codec_vp8_dx(), out.data(), unsigned(out.size()), &si), VPX_CODEC_OK);
    EXPECT_EQ(si.w, 1366u);
    EXPECT_EQ(si.h, 768u);

    Decoder dec;
    Yuv decoded;
    ASSERT_TRUE(dec.decode(out, decoded));
    ASSERT_EQ(decoded.width, 1366);
    ASSERT_EQ(decoded.height, 768);
    EXPECT_GT(psnrIn(decoded, toYuv(pic), TRect(0, 0, 1366, 768)), kMinPsnr);
}

TEST(VpxEncoder, SmallChangesEncodeOnlyTheirMacroblocks)
{
    Probe enc;
    Picture pic(1366, 768);
    paintDesktop(pic);
    TRegion region;
    std::vector<uint8_t> out;
    bool key = false;
    Decoder dec;
    Yuv decoded;
    // The first encode, with an empty region, still yields a key frame, so the decoder starts from
    // a full picture.
    ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
    ASSERT_TRUE(dec.decode(out, decoded));

    // One pixel at (100, 100): the single macroblock (96, 96)-(112, 112).
    pic.set(100, 100, 255, 255, 255);
    region = TRegion(TRect(100, 100, 101, 101));
    ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
    EXPECT_FALSE(key);
    EXPECT_FALSE(isKeyFrame(out));
    // Pixel (100, 100) lies in macroblock column 100/16 = 6 and row 6, so only that map entry is
    // 1.
    EXPECT_EQ(regionRects(region), std::vector<TRect>{TRect(96, 96, 112, 112)});
    for (unsigned row = 0; row < enc.fActiveMap.rows; ++row) {
        for (unsigned col = 0; col < enc.fActiveMap.cols; ++col)
            ASSERT_EQ(enc.fActiveMapBuffer[row * enc.fActiveMap.cols + col], row == 6 && col == 6 ? 1 : 0);
    }
    ASSERT_TRUE(dec.decode(out, decoded));

    // A striped panel: the decoded picture shows it within its macroblocks.
    const Yuv before = toYuv(pic);
    // The encoded band aligns to macroblocks: left 301 goes down to 288, top 203 to 192, right 341
    // up to 352 and bottom 227 up to 240.
    const TRect changed(301, 203, 341, 227);
    paintStripes(pic, changed);
    region = TRegion(changed);
    ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
    EXPECT_FALSE(key);
    EXPECT_FALSE(isKeyFrame(out));
    EXPECT_EQ(regionRects(region), std::vector<TRect>{TRect(288, 192, 352, 240)});
    ASSERT_TRUE(dec.decode(out, decoded));
    const Yuv after = toYuv(pic);
    EXPECT_GT(psnrIn(decoded, after, TRect(288, 192, 352, 240)), kMinPsnr);
    // Low PSNR against the picture before the stripes shows the decoded frame really changed
    // inside the rectangle.
    EXPECT_LT(psnrIn(decoded, before, changed), 20.0) << "the old content is still shown";
    EXPECT_GT(psnrIn(decoded, after, TRect(0, 0, 1366, 768)), kMinPsnr);

    // Nothing changed: a frame with no active block, still a delta.
    region = TRegion();
    ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
    EXPECT_FALSE(key);
    EXPECT_TRUE(regionRects(region).empty());
    EXPECT_TRUE(std::all_of(enc.fActiveMapBuffer.begin(), enc.fActiveMapBuffer.end(), [](uint8_t c) { return c == 0; }));
    ASSERT_TRUE(dec.decode(out, decoded));
    EXPECT_GT(psnrIn(decoded, after, TRect(0, 0, 1366, 768)), kMinPsnr);
}

// The change is widened before alignment: a pixel at (14, 14) already pulls in the next block,
// giving (0, 0, 32, 32). Parts outside the picture are clipped away, and a change wholly outside
// encodes nothing.
TEST(VpxEncoder, ChangedRectanglesAreAlignedAndClippedToThePicture)
{
    struct Case
    {
        std::string name;
        std::vector<TRect> changed;
        std::vector<TRect> encoded;
    };
    const std::vector<Case> cases = {
        {"top-left corner", {{0, 0, 1, 1}}, {{0, 0, 16, 16}}},
        {"grows across a block edge", {{14, 14, 15, 15}}, {{0, 0, 32, 32}}},
        {"bottom-right corner past the edge", {{1300, 700, 3000, 3000}}, {{1296, 688, 1366, 768}}},
        {"negative corner", {{-50, -50, 10, 10}}, {{0, 0, 16, 16}}},
        {"wholly outside", {{2000, 2000, 2100, 2100}, {-300, 0, -200, 50}}, {}},
        {"two blocks merge into one band",
         {{20, 20, 21, 21}, {40, 20, 41, 21}},
         {{16, 16, 48, 32}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh encoder for each case, so the first encode in each case is the key frame and the
        // second is the delta under test.
        Probe enc;
        // Exactly the picture, no spare bytes: any read past it is caught.
        Picture pic(1366, 768);
        paintDesktop(pic);
        TRegion region;
        std::vector<uint8_t> out;
        bool key = false;
        ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
        region = TRegion();
        // Two changes in neighbouring blocks of the same row join into one band, from 16 to 48.
        for (const TRect &r : c.changed)
            region.addRect(r);
        ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
        EXPECT_FALSE(key);
        EXPECT_EQ(regionRects(region), c.encoded);
    }
}

TEST(VpxEncoder, NewPictureSizeRebuildsWithAKeyFrame)
{
    // A TScreenFrame has spare rows and columns beyond the picture, so this path reads from a
    // buffer larger than the image.
    TScreenFrame frame(TSize(640, 480), 4);
    Probe enc;
    Decoder dec;
    Yuv decoded;
    std::vector<uint8_t> out;
    bool key = false;

    struct Step
    {
        TSize size;
        bool key;
    };
    // Same size again is a delta; every other size starts over.
    for (const Step &s : std::vector<Step>{{{640, 480}, true}, {{640, 480}, false}, {{801, 601}, true},
                                           {{320, 200}, true}, {{320, 200}, false}}) {
        SCOPED_TRACE(std::to_string(s.size.width) + "x" + std::to_string(s.size.height));
        // initFrame runs only when the size changes, and it zeroes the buffer.
        if (frame.size() != s.size)
            frame.initFrame(s.size, 4);
        Picture pic(s.size.width, s.size.height);
        // A shift equal to the width makes each size paint different content.
        paintDesktop(pic, s.size.width);
        for (int row = 0; row < s.size.height; ++row)
            std::memcpy(frame.data() + size_t(row) * frame.stride(), pic.at(0, row), size_t(frame.stride()));
        // The 8x8 region is replaced by the whole picture on every key frame.
        TRegion region(TRect(0, 0, 8, 8));
        out.clear();
        ASSERT_TRUE(enc.encode(frame, region, out, key));
        EXPECT_EQ(key, s.key);
        EXPECT_EQ(isKeyFrame(out), s.key);
        if (s.key) {
            EXPECT_EQ(regionRects(region), std::vector<TRect>{TRect(0, 0, s.size.width, s.size.height)});
        }
        ASSERT_TRUE(dec.decode(out, decoded));
        ASSERT_EQ(decoded.width, s.size.width);
        ASSERT_EQ(decoded.height, s.size.height);
        if (s.key) {
            EXPECT_GT(psnrIn(decoded, toYuv(pic), TRect(0, 0, s.size.width, s.size.height)), kMinPsnr);
        }
    }
}

TEST(VpxEncoder, QualityLevelsTakeEffectWithTheNextKeyFrame)
{
    struct Case
    {
        uint32_t quality;
        unsigned minQ, maxQ;
    };
    // Levels 1, 2 and 3 map to quantiser ranges 5-18, 10-30 and 20-45. Any other level, such as 0
    // or 7, gets the same 10-30 range as level 2, which is also the starting range.
    const std::vector<Case> cases = {{1, 5, 18}, {2, 10, 30}, {3, 20, 45}, {0, 10, 30}, {7, 10, 30}};
    for (const Case &c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        Probe enc;
        Picture pic(320, 240);
        paintDesktop(pic);
        TRegion region;
        std::vector<uint8_t> out;
        bool key = false;
        ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
        EXPECT_EQ(enc.fConfig.rc_min_quantizer, 10u);
        EXPECT_EQ(enc.fConfig.rc_max_quantizer, 30u);

        // setQuality only records the level; fConfig keeps the old limits until a key frame is
        // encoded.
        ASSERT_TRUE(enc.setQuality(c.quality));
        EXPECT_EQ(enc.quality(), c.quality);
        // Without a key-frame request the running codec keeps its limits.
        region = TRegion(TRect(0, 0, 4, 4));
        ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
        EXPECT_FALSE(key);
        EXPECT_EQ(enc.fConfig.rc_max_quantizer, 30u);

        enc.requestKeyFrame();
        region = TRegion(TRect(0, 0, 4, 4));
        ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
        EXPECT_TRUE(key);
        EXPECT_TRUE(isKeyFrame(out));
        EXPECT_EQ(enc.fConfig.rc_min_quantizer, c.minQ);
        EXPECT_EQ(enc.fConfig.rc_max_quantizer, c.maxQ);
        // A last quantiser inside the new limits shows they reached the running codec.
        const int q = enc.lastQuantizer();
        EXPECT_GE(q, int(c.minQ));
        EXPECT_LE(q, int(c.maxQ));
        // The key-frame request is cleared once a key frame has been made.
        EXPECT_FALSE(enc.fForceKeyFrame);
    }
}

TEST(VpxEncoder, RefusedInputLeavesTheCodecAlone)
{
    struct Case
    {
        std::string name;
        TRect rect;
        int bpp;
        size_t bytes; // 0: exactly the picture
        std::string stderrText;
    };
    const std::vector<Case> cases = {
        {"no width", {0, 0, 0, 10}, 4, 0, ""},
        {"no height", {0, 0, 10, 0}, 4, 0, ""},
        {"right before left", {10, 0, 5, 10}, 4, 0, ""},
        {"three bytes per pixel", {0, 0, 64, 64}, 3, 0, ""},
        {"buffer one byte short", {0, 0, 64, 64}, 4, 64 * 64 * 4 - 1, ""},
        {"wider than VP8 allows", {0, 0, 20000, 2}, 4, 0, "initCodec failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Probe enc;
        // Negative sides count as zero.
        const size_t need = size_t(std::max(c.rect.width(), 0)) * size_t(std::max(c.rect.height(), 0)) * 4;
        // At least one byte, so the pointer passed points at real storage even when need is 0.
        std::vector<uint8_t> pixels(std::max<size_t>(need, 1), 0x40);
        TRegion region(TRect(0, 0, 8, 8));
        std::vector<uint8_t> out;
        bool key = true;
        testing::internal::CaptureStderr();
        // A bytes value of 0 passes exactly need. In every case the call must fail: key is
        // cleared, no codec is left, out stays empty and the key-frame request survives for the
        // next good frame.
        const bool ok = enc.encode(pixels.data(), c.bytes ? c.bytes : need, c.rect, c.bpp, region, out, key);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_FALSE(key);
        EXPECT_FALSE(enc.fInited);
        EXPECT_TRUE(enc.fForceKeyFrame);
        EXPECT_TRUE(out.empty());
        // Only the picture too wide for VP8 gets as far as initCodec, which prints its failure.
        EXPECT_EQ(err, c.stderrText);
    }
}

TEST(VpxEncoder, QualityChangesFromAnotherThreadKeepTheStreamDecodable)
{
    Probe enc;
    Picture pic(320, 240);
    paintDesktop(pic);
    std::atomic<bool> stop{false};
    // Every 2 ms, cycles the level through 1, 2 and 3 and asks for a key frame, racing the encodes
    // below.
    std::thread changer([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            enc.setQuality(1 + i % 3);
            enc.requestKeyFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Decoder dec;
    Yuv decoded;
    std::vector<uint8_t> out;
    int keys = 0;
    for (int i = 0; i < 40; ++i) {
        // The changed square moves each round: round 3 paints (21, 15)-(41, 35).
        const TRect changed((i * 7) % 300, (i * 5) % 220, (i * 7) % 300 + 20, (i * 5) % 220 + 20);
        paintStripes(pic, changed);
        TRegion region(changed);
        bool key = false;
        ASSERT_TRUE(enc.encodePicture(pic, region, out, key));
        // The key flag must agree with the frame header, even while requests arrive in the middle
        // of an encode.
        EXPECT_EQ(isKeyFrame(out), key);
        keys += key ? 1 : 0;
        ASSERT_TRUE(dec.decode(out, decoded));
        // Checks the first encoded rectangle.
        EXPECT_GT(psnrIn(decoded, toYuv(pic), regionRects(region).front()), kMinPsnr);
    }
    stop = true;
    changer.join();
    // The first frame and at least one requested key frame.
    EXPECT_GE(keys, 2);
}

TEST(VpxEncoder, UninitReportsWhetherACodecWasThere)
{
    Probe enc;
    // uninitCodec returns true only when a codec existed, and a second initCodec rebuilds over the
    // first.
    EXPECT_FALSE(enc.uninitCodec());
    ASSERT_TRUE(enc.initCodec(TSize(64, 64)));
    EXPECT_TRUE(enc.fInited);
    ASSERT_TRUE(enc.initCodec(TSize(32, 32))); // rebuilds over the old one
    EXPECT_TRUE(enc.uninitCodec());
    EXPECT_FALSE(enc.fInited);
    EXPECT_FALSE(enc.uninitCodec());
}

} // namespace
