/*
 * Gives the VP8 tests BGRA pictures with painted test content, a libyuv conversion to tightly
 * packed 4:2:0 planes, a PSNR measure over a rectangle, and a wrapper around libvpx's VP8 decoder.
 * A test paints a Picture, hands its bytes to the encoder, decodes the output with Decoder and
 * compares the result with toYuv of the same Picture through psnrIn. toYuv and Decoder::decode
 * fill Yuv in one layout: luma rows of width bytes and chroma rows of chromaWidth bytes, with no
 * padding. That shared layout lets psnr index both sides with a single stride.
 */
#pragma once
// Pictures, libvpx's own VP8 decoder and PSNR for the encoder tests.

#include "common/geometry.h"

#include <libyuv/convert.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vp8test {

// A picture as the capture keeps it: 32-bit pixels, B G R A in memory.
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;

    // The pixel bytes start zeroed, and rows follow each other at width * 4 bytes with no padding.
    Picture(int w, int h) : width(w), height(h), bgra(size_t(w) * size_t(h) * 4) {}
    // No bounds check: x and y must lie inside the picture.
    uint8_t *at(int x, int y) { return bgra.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
    // Stores the bytes as B, G, R and then an opaque alpha of 0xFF, the order libyuv's ARGB input
    // reads.
    void set(int x, int y, uint8_t r, uint8_t g, uint8_t b)
    {
        uint8_t *p = at(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0xFF;
    }
};

// Screen-like content: smooth gradients with a few solid panels.
inline void paintDesktop(Picture &pic, int shift = 0)
{
    for (int y = 0; y < pic.height; ++y) {
        for (int x = 0; x < pic.width; ++x) {
            // Red ramps across x, green down y, and blue cycles 128..191 every 8 pixels along x +
            // y. With shift equal to the width, red starts near 127 instead of 0, so each shift
            // paints a different picture.
            pic.set(x, y, uint8_t((x + shift) * 255 / (pic.width + shift)), uint8_t(y * 255 / pic.height),
                    uint8_t(128 + ((x + y) / 8) % 64));
        }
    }
    for (int p = 0; p < 4; ++p) {
        // Four panels, each width/6 by height/8, stepped down and to the right. At 1366x768, panel
        // 1 starts at (283, 148) and spans 227x96. The min calls clip panels at the picture edge.
        const int x0 = (p * pic.width) / 5 + 10, y0 = (p * pic.height) / 6 + 20;
        for (int y = y0; y < std::min(pic.height, y0 + pic.height / 8); ++y) {
            for (int x = x0; x < std::min(pic.width, x0 + pic.width / 6); ++x)
                pic.set(x, y, uint8_t(40 * p + 30), uint8_t(200 - 40 * p), 90);
        }
    }
}

// Bold stripes in colours the desktop does not use.
inline void paintStripes(Picture &pic, const TRect &r)
{
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            // Stripes are 8 columns wide, counted from the rectangle's left edge: columns 0-7 are
            // blue, 8-15 red, and so on.
            if (((x - r.left) / 8) % 2)
                pic.set(x, y, 250, 20, 20);
            else
                pic.set(x, y, 20, 20, 230);
        }
    }
}

// Planes of a 4:2:0 picture, tightly packed.
struct Yuv
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;

    // Rounded up so an odd width keeps its last column: width 1367 gives 684 chroma columns.
    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
};

// The picture as libyuv converts it: what a perfect encoder would carry.
inline Yuv toYuv(const Picture &pic)
{
    Yuv out;
    out.width = pic.width;
    out.height = pic.height;
    out.y.resize(size_t(pic.width) * pic.height);
    out.u.resize(size_t(out.chromaWidth()) * out.chromaHeight());
    out.v.resize(out.u.size());
    // Source stride is width * 4 bytes, the luma stride is width and both chroma strides are
    // chromaWidth, matching the packed layout Decoder::decode writes.
    libyuv::ARGBToI420(pic.bgra.data(), pic.width * 4, out.y.data(), pic.width, out.u.data(), out.chromaWidth(),
                       out.v.data(), out.chromaWidth(), pic.width, pic.height);
    return out;
}

// Both planes must share the same stride, and r must lie inside them, since nothing is
// bounds-checked.
inline double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int stride, const TRect &r)
{
    double sum = 0;
    int64_t n = 0;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            const double d = double(a[size_t(y) * stride + x]) - double(b[size_t(y) * stride + x]);
            sum += d * d;
            ++n;
        }
    }
    // Returns 99 for an empty rectangle or identical pixels. This avoids dividing by zero and
    // taking the log of infinity.
    if (n == 0 || sum == 0)
        return 99.0;
    // For example, a mean squared error of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB.
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Luma and chroma PSNR of two pictures within a rectangle (luma pixels).
inline double psnrIn(const Yuv &a, const Yuv &b, const TRect &r)
{
    // Left and top round down and right and bottom round up, so a half-covered chroma sample is
    // included: (301, 203, 341, 227) becomes (150, 101, 171, 114).
    const TRect c(r.left / 2, r.top / 2, (r.right + 1) / 2, (r.bottom + 1) / 2);
    // The worst of the three planes decides the result.
    return std::min({psnr(a.y, b.y, a.width, r), psnr(a.u, b.u, a.chromaWidth(), c),
                     psnr(a.v, b.v, a.chromaWidth(), c)});
}

// A VP8 frame is a key frame when bit 0 of its first byte is clear.
inline bool isKeyFrame(const std::vector<uint8_t> &data)
{
    // An empty buffer is never a key frame.
    return !data.empty() && (data[0] & 0x01) == 0;
}

class Decoder
{
public:
    Decoder()
    {
        vpx_codec_dec_cfg_t cfg{};
        cfg.threads = 1;
        // fOk records whether the context exists; decode refuses to run and the destructor skips
        // vpx_codec_destroy when it is false.
        fOk = vpx_codec_dec_init(&fCtx, vpx_codec_vp8_dx(), &cfg, 0) == VPX_CODEC_OK;
    }
    ~Decoder()
    {
        if (fOk)
            vpx_codec_destroy(&fCtx);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Decodes one frame and copies its planes out.
    ::testing::AssertionResult decode(const std::vector<uint8_t> &data, Yuv &out)
    {
        if (!fOk)
            return ::testing::AssertionFailure() << "decoder did not start";
        // The whole buffer is handed over as one compressed frame.
        const vpx_codec_err_t err = vpx_codec_decode(&fCtx, data.data(), unsigned(data.size()), nullptr, 0);
        if (err != VPX_CODEC_OK)
            return ::testing::AssertionFailure() << "decode failed: " << vpx_codec_err_to_string(err);
        vpx_codec_iter_t iter = nullptr;
        // Only the first picture from the iterator is taken.
        vpx_image_t *img = vpx_codec_get_frame(&fCtx, &iter);
        if (!img)
            return ::testing::AssertionFailure() << "no picture";
        // Uses the displayed size d_w x d_h, not the decoder's aligned size.
        out.width = int(img->d_w);
        out.height = int(img->d_h);
        out.y.resize(size_t(out.width) * out.height);
        out.u.resize(size_t(out.chromaWidth()) * out.chromaHeight());
        out.v.resize(out.u.size());
        // Copied row by row because the decoder's plane strides can exceed the picture width. The
        // copy packs the rows tightly, as toYuv does.
        for (int row = 0; row < out.height; ++row)
            std::memcpy(&out.y[size_t(row) * out.width], img->planes[0] + row * img->stride[0], size_t(out.width));
        // Chroma uses the rounded-up chroma height and width, as toYuv does.
        for (int row = 0; row < out.chromaHeight(); ++row) {
            std::memcpy(&out.u[size_t(row) * out.chromaWidth()], img->planes[1] + row * img->stride[1],
                        size_t(out.chromaWidth()));
            std::memcpy(&out.v[size_t(row) * out.chromaWidth()], img->planes[2] + row * img->stride[2],
                        size_t(out.chromaWidth()));
        }
        return ::testing::AssertionSuccess();
    }

private:
    vpx_codec_ctx_t fCtx{};
    bool fOk = false;
};

} // namespace vp8test
