// VP8 encoding through TVpxEncoder against libvpx driven by hand with the
// same configuration, controls, conversion and active map on the same
// pictures; the ratio of the two is the wrapper's overhead.
//
// Cases: the whole 1920x1080 picture changed, a 256x64 panel changed, and
// nothing changed (an all-inactive delta frame).

#include "bench_pictures.h"
#include "plain_vp8.h"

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

using namespace screenbench;

// Region given to the wrapper: the whole picture, the 256x64 panel itself (not widened to
// kPanelBlocks), or an empty region.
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
    // The reservation keeps reallocation out of the timing for frames up to 1 MiB.
    out.reserve(1 << 20);
    bool key = false;
    TRegion region;
    enc.encode(pics.a.data(), pics.a.size(), TRect(0, 0, kWidth, kHeight), 4, region, out, key); // key frame
    size_t bytes = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        // None always encodes picture a, so nothing differs from the previous frame. The other
        // cases alternate b, a, b, so each frame differs from the last.
        const std::vector<uint8_t> &pic = change == None ? pics.a : (flip ? pics.b : pics.a);
        // Rebuilt every iteration, so each encode receives a fresh region value.
        region = changedRegion(change);
        // Cleared so that out.size() counts only this frame's bytes.
        out.clear();
        if (!enc.encode(pic.data(), pic.size(), TRect(0, 0, kWidth, kHeight), 4, region, out, key)) {
            state.SkipWithError("encode failed");
            break;
        }
        bytes += out.size();
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

void plain(benchmark::State &state, Change change)
{
    const Pictures pics(change);
    // Default quality 2, quantizers 10..30.
    PlainVp8 enc(kWidth, kHeight);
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
        // Full converts and activates the whole picture, and Panel does the same for kPanelBlocks
        // (288x96 pixels). None passes nullptr: nothing is converted and the active map is all
        // inactive.
        const TRect *blocks = change == Full ? &whole : change == Panel ? &kPanelBlocks : nullptr;
        const size_t n = enc.encode(pic, blocks);
        // PlainVp8::encode returns 0 when vpx_codec_encode fails.
        if (n == 0) {
            state.SkipWithError("encode failed");
            break;
        }
        bytes += n;
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

} // namespace

// Real time is reported because libvpx encodes on several threads. The full cases are reported in
// milliseconds, the others in microseconds.
BENCHMARK_CAPTURE(wrapper, full_1920x1080, Full)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(plain, full_1920x1080, Full)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(wrapper, panel_256x64, Panel)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plain, panel_256x64, Panel)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(wrapper, unchanged, None)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plain, unchanged, None)->Unit(benchmark::kMicrosecond)->UseRealTime();
