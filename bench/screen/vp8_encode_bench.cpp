// VP8 encoding through TVpxEncoder against libvpx driven by hand with the
// same configuration, controls, conversion and active map on the same
// pictures; the ratio of the two is the wrapper's overhead.
//
// Cases: the whole 1920x1080 picture changed, a 256x64 panel changed, and
// nothing changed (an all-inactive delta frame).

#include "screen/vpx_encoder.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The 256x64 panel and the macroblocks the encoder makes of it.
const TRect kPanel(512, 512, 768, 576);
const TRect kPanelBlocks(496, 496, 784, 592);

enum Change
{
    Full,
    Panel,
    None
};

// Two pictures that differ everywhere (full change) or inside the panel.
struct Pictures
{
    std::vector<uint8_t> a, b;

    explicit Pictures(Change change) : a(size_t(kWidth) * kHeight * 4), b(a.size())
    {
        paint(a, 0);
        if (change == Full) {
            paint(b, 37);
        } else {
            b = a;
            for (int y = kPanel.top; y < kPanel.bottom; ++y) {
                for (int x = kPanel.left; x < kPanel.right; ++x) {
                    uint8_t *p = &b[(size_t(y) * kWidth + x) * 4];
                    p[0] = ((x / 8) % 2) ? 230 : 20;
                    p[1] = 20;
                    p[2] = ((x / 8) % 2) ? 20 : 250;
                }
            }
        }
    }

    static void paint(std::vector<uint8_t> &pic, int shift)
    {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                uint8_t *p = &pic[(size_t(y) * kWidth + x) * 4];
                p[0] = uint8_t((x + shift) * 255 / (kWidth + shift));
                p[1] = uint8_t((y + shift) * 255 / (kHeight + shift));
                p[2] = uint8_t(128 + ((x + y + shift) / 8) % 64);
                p[3] = 0xFF;
            }
        }
    }
};

TRegion changedRegion(Change change)
{
    switch (change) {
    case Full:
        return TRegion(TRect(0, 0, kWidth, kHeight));
    case Panel:
        return TRegion(kPanel);
    default:
        return TRegion();
    }
}

void wrapper(benchmark::State &state, Change change)
{
    const Pictures pics(change);
    TVpxEncoder enc;
    std::vector<uint8_t> out;
    out.reserve(1 << 20);
    bool key = false;
    TRegion region;
    enc.encode(pics.a.data(), pics.a.size(), TRect(0, 0, kWidth, kHeight), 4, region, out, key); // key frame
    size_t bytes = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const std::vector<uint8_t> &pic = change == None ? pics.a : (flip ? pics.b : pics.a);
        region = changedRegion(change);
        out.clear();
        if (!enc.encode(pic.data(), pic.size(), TRect(0, 0, kWidth, kHeight), 4, region, out, key)) {
            state.SkipWithError("encode failed");
            break;
        }
        bytes += out.size();
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

// libvpx by hand: the same settings, an I420 image from libvpx's allocator,
// the same blocks converted and marked active.
class PlainVp8
{
public:
    PlainVp8()
    {
        vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &fCfg, 0);
        fCfg.g_w = kWidth;
        fCfg.g_h = kHeight;
        fCfg.g_timebase = {1, 1000000};
        fCfg.g_pass = VPX_RC_ONE_PASS;
        fCfg.g_lag_in_frames = 0;
        fCfg.kf_min_dist = fCfg.kf_max_dist = 10000;
        fCfg.g_threads = (std::thread::hardware_concurrency() + 1) / 2;
        fCfg.rc_dropframe_thresh = 0;
        fCfg.rc_end_usage = VPX_VBR;
        fCfg.rc_undershoot_pct = 100;
        fCfg.rc_overshoot_pct = 15;
        fCfg.g_profile = 2;
        fCfg.rc_target_bitrate = 1000;
        fCfg.rc_min_quantizer = 10;
        fCfg.rc_max_quantizer = 30;
        fOk = vpx_codec_enc_init(&fCodec, vpx_codec_vp8_cx(), &fCfg, 0) == VPX_CODEC_OK;
        fOk = fOk && vpx_codec_control(&fCodec, VP8E_SET_CPUUSED, 16) == VPX_CODEC_OK;
        fOk = fOk && vpx_codec_control(&fCodec, VP8E_SET_SCREEN_CONTENT_MODE, 1) == VPX_CODEC_OK;
        fOk = fOk && vpx_codec_control(&fCodec, VP8E_SET_NOISE_SENSITIVITY, 0u) == VPX_CODEC_OK;
        fOk = fOk && vpx_codec_control(&fCodec, VP8E_SET_TOKEN_PARTITIONS, int(VP8_EIGHT_TOKENPARTITION)) == VPX_CODEC_OK;
        vpx_img_alloc(&fImg, VPX_IMG_FMT_I420, kWidth, kHeight, 16);
        fMap.assign(size_t((kWidth + 15) / 16) * ((kHeight + 15) / 16), 0);
        fActive = {fMap.data(), unsigned((kHeight + 15) / 16), unsigned((kWidth + 15) / 16)};
    }
    ~PlainVp8()
    {
        vpx_img_free(&fImg);
        if (fOk)
            vpx_codec_destroy(&fCodec);
    }
    bool ok() const { return fOk; }

    size_t encode(const std::vector<uint8_t> &pic, const TRect *blocks)
    {
        std::fill(fMap.begin(), fMap.end(), 0);
        if (blocks) {
            const TRect &r = *blocks;
            libyuv::ARGBToI420(pic.data() + (size_t(r.top) * kWidth + r.left) * 4, kWidth * 4,
                               fImg.planes[0] + r.top * fImg.stride[0] + r.left, fImg.stride[0],
                               fImg.planes[1] + (r.top / 2) * fImg.stride[1] + r.left / 2, fImg.stride[1],
                               fImg.planes[2] + (r.top / 2) * fImg.stride[2] + r.left / 2, fImg.stride[2], r.width(),
                               r.height());
            for (int row = r.top / 16; row <= (r.bottom - 1) / 16; ++row)
                std::fill_n(&fMap[size_t(row) * fActive.cols + r.left / 16], (r.right - 1) / 16 - r.left / 16 + 1, 1);
        }
        vpx_codec_control(&fCodec, VP8E_SET_ACTIVEMAP, &fActive);
        if (vpx_codec_encode(&fCodec, &fImg, 0, 80000, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
            return 0;
        size_t bytes = 0;
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&fCodec, &iter)) {
            if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
                fOut.assign(static_cast<const uint8_t *>(pkt->data.frame.buf),
                            static_cast<const uint8_t *>(pkt->data.frame.buf) + pkt->data.frame.sz);
                bytes += pkt->data.frame.sz;
            }
        }
        return bytes;
    }

private:
    vpx_codec_enc_cfg_t fCfg{};
    vpx_codec_ctx_t fCodec{};
    vpx_image_t fImg{};
    vpx_active_map_t fActive{};
    std::vector<uint8_t> fMap;
    std::vector<uint8_t> fOut;
    bool fOk = false;
};

void plain(benchmark::State &state, Change change)
{
    const Pictures pics(change);
    PlainVp8 enc;
    if (!enc.ok()) {
        state.SkipWithError("libvpx init failed");
        return;
    }
    const TRect whole(0, 0, kWidth, kHeight);
    enc.encode(pics.a, &whole); // key frame
    size_t bytes = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const std::vector<uint8_t> &pic = change == None ? pics.a : (flip ? pics.b : pics.a);
        const TRect *blocks = change == Full ? &whole : change == Panel ? &kPanelBlocks : nullptr;
        const size_t n = enc.encode(pic, blocks);
        if (n == 0) {
            state.SkipWithError("encode failed");
            break;
        }
        bytes += n;
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

} // namespace

BENCHMARK_CAPTURE(wrapper, full_1920x1080, Full)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(plain, full_1920x1080, Full)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(wrapper, panel_256x64, Panel)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plain, panel_256x64, Panel)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(wrapper, unchanged, None)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plain, unchanged, None)->Unit(benchmark::kMicrosecond)->UseRealTime();
