// One capture round, from the display stream's handler call to the frame
// buffer in fOutput, for a 1920x1080 full change, a 256x64 change and an
// idle screen (a reported change whose pixels stayed the same), per codec
// and quality level; plain libvpx encoding the same pictures is the
// yardstick. Times are real time; the CPU column is the whole process's
// (every thread of the capture and of libvpx). Counters: bytes per frame
// and their ratio to the raw bytes of the reported rectangles.

#include "bench_pictures.h"
#include "plain_vp8.h"

#include "platform/platform_backend.h"
#include "screen/screen_capture_mac.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace kolvo::platform;

namespace {

using namespace screenbench;

const QRect kIdle(1000, 700, 1, 1);

// A display that only the benchmark drives: its stream never calls by
// itself; the benchmark calls the handler as the stream's thread would.
class ManualStream final : public DisplayStream
{
public:
    ManualStream(FrameHandler *slot, std::atomic<bool> *ready, FrameHandler handler) : fSlot(slot), fReady(ready)
    {
        *fSlot = std::move(handler);
        *fReady = true;
    }
    ~ManualStream() override
    {
        *fReady = false;
        *fSlot = nullptr;
    }
    bool start() override
    {
        fRunning = true;
        return true;
    }
    void stop() override { fRunning = false; }
    bool isRunning() const override { return fRunning; }

private:
    FrameHandler *fSlot;
    std::atomic<bool> *fReady;
    bool fRunning = false;
};

class ManualBackend final : public PlatformBackend
{
public:
    QRect mainDisplayBounds() override { return QRect(0, 0, kWidth, kHeight); }
    std::unique_ptr<DisplayStream> createDisplayStream(FrameHandler handler) override
    {
        return std::make_unique<ManualStream>(&fHandler, &fReady, std::move(handler));
    }
    std::unique_ptr<InputInjector> createInputInjector() override { return nullptr; }
    bool isPermitted(Permission) override { return true; }

    FrameHandler fHandler;
    std::atomic<bool> fReady{false};
};

QRect reported(Change change)
{
    return change == Full    ? QRect(0, 0, kWidth, kHeight)
           : change == Panel ? QRect(kPanel.left, kPanel.top, kPanel.width(), kPanel.height())
                             : kIdle;
}

// Waits for the next non-empty frame buffer and hands the permit back as
// the screen channel does.
size_t takeFrame(TScreenCapture &capture)
{
    for (;;) {
        if (!capture.fFrameReady.tryAcquire(1, 5000))
            return 0;
        const QByteArray frame = capture.takeOutput();
        if (!frame.isEmpty())
            return size_t(frame.size());
    }
}

void captureRound(benchmark::State &state, Change change, uint32_t codec, uint32_t quality, bool zstd)
{
    auto backend = std::make_shared<ManualBackend>();
    ScopedBackend scoped(backend);
    const Pictures pics(change);
    DisplaySurface surface{pics.a.data(), kWidth, kHeight, kWidth * 4};

    TScreenCaptureMac capture;
    capture.fVpxAllowed = true;
    capture.fUseZstd = zstd;
    capture.setPixelDepth(32);
    capture.setCodec(codec, quality);
    capture.start();
    while (!backend->fReady)
        QThread::msleep(1);
    // The stream's first call: the whole screen.
    backend->fHandler(FrameStatus::Complete, &surface, {surface.rect()});
    if (takeFrame(capture) == 0) {
        state.SkipWithError("no first frame");
        return;
    }

    const std::vector<QRect> changed = {reported(change)};
    size_t bytes = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        surface.data = flip ? pics.b.data() : pics.a.data();
        backend->fHandler(FrameStatus::Complete, &surface, changed);
        const size_t n = takeFrame(capture);
        if (n == 0) {
            state.SkipWithError("no frame");
            break;
        }
        bytes += n;
    }
    capture.stopCapture();
    const double perFrame = double(bytes) / double(std::max<int64_t>(state.iterations(), 1));
    const double raw = double(reported(change).width()) * reported(change).height() * 4;
    state.counters["bytes_per_frame"] = perFrame;
    state.counters["bytes_to_raw"] = perFrame / raw;
}

void plainVp8(benchmark::State &state, Change change, uint32_t quality)
{
    const Pictures pics(change);
    PlainVp8 enc(kWidth, kHeight, quality);
    if (!enc.ok()) {
        state.SkipWithError("libvpx init failed");
        return;
    }
    const TRect whole(0, 0, kWidth, kHeight);
    const TRect idleBlocks(992, 688, 1008, 720);
    enc.encode(pics.a, &whole);
    size_t bytes = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const std::vector<uint8_t> &pic = flip ? pics.b : pics.a;
        const TRect *blocks = change == Full ? &whole : change == Panel ? &kPanelBlocks : &idleBlocks;
        bytes += enc.encode(pic, blocks);
    }
    state.counters["bytes_per_frame"] = double(bytes) / double(std::max<int64_t>(state.iterations(), 1));
}

} // namespace

#define CAPTURE_CASES(change, label)                                                                             \
    BENCHMARK_CAPTURE(captureRound, vp8_q1_##label, change, 1, 1, true)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime(); \
    BENCHMARK_CAPTURE(captureRound, vp8_q2_##label, change, 1, 2, true)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime(); \
    BENCHMARK_CAPTURE(captureRound, vp8_q3_##label, change, 1, 3, true)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime(); \
    BENCHMARK_CAPTURE(captureRound, bmp_zstd_##label, change, 0, 0, true)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime(); \
    BENCHMARK_CAPTURE(captureRound, bmp_zlib_##label, change, 0, 0, false)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime(); \
    BENCHMARK_CAPTURE(plainVp8, q1_##label, change, 1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();                  \
    BENCHMARK_CAPTURE(plainVp8, q2_##label, change, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();                  \
    BENCHMARK_CAPTURE(plainVp8, q3_##label, change, 3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

CAPTURE_CASES(Full, full_1920x1080)
CAPTURE_CASES(Panel, panel_256x64)
CAPTURE_CASES(None, idle)
