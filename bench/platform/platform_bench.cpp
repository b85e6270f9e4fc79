// X11 capture costs on the display in $DISPLAY: reading the whole screen or
// a small area into the surface, and the time from a paint reaching the
// server to the display stream's handler seeing its rectangle.

#include <benchmark/benchmark.h>

#include "platform/x11_backend.h"
#include "platform/x11_connection.h"
#include "platform/x11_grabber.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kolvo::platform;

namespace {

// An X server without other clients resets whenever its last client leaves,
// and refuses connections meanwhile: one connection held for the whole run
// keeps it steady between the benchmarks.
Display *const gKeepServerUp = XOpenDisplay(nullptr);

void grabArea(benchmark::State &state, bool sharedMemory, bool whole)
{
    // Each benchmark opens its own connection, released when it goes out of scope on return.
    auto connection = X11Connection::open();
    if (!connection) {
        state.SkipWithError("no X display");
        return;
    }
    X11Grabber grabber(*connection, sharedMemory);
    // The grabber must be reset before it grabs; a failure here ends the benchmark with an error
    // instead of timing nothing.
    if (!grabber.reset()) {
        state.SkipWithError("screen cannot be read");
        return;
    }
    // The whole screen, or a 256 x 64 area at (100, 100), which needs a screen of at least 356 x
    // 164 pixels.
    const QRect area = whole ? grabber.rect() : QRect(100, 100, 256, 64);
    for (auto _ : state) {
        if (!grabber.grab(area)) {
            state.SkipWithError("grab failed");
            return;
        }
        benchmark::DoNotOptimize(grabber.surface().data);
    }
    // Four bytes per pixel, so a 256 x 64 grab counts 65,536 bytes and a 1920 x 1080 one
    // 8,294,400.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * area.width() * area.height() * 4);
    state.counters["width"] = area.width();
    state.counters["height"] = area.height();
    // Reports the grabber's own usesSharedMemory(), read after the run, next to the area's size.
    state.counters["shm"] = grabber.usesSharedMemory();
}

void BM_GrabWholeScreenSharedMemory(benchmark::State &state) { grabArea(state, true, true); }
void BM_GrabWholeScreenPlain(benchmark::State &state) { grabArea(state, false, true); }
void BM_Grab256x64SharedMemory(benchmark::State &state) { grabArea(state, true, false); }
void BM_Grab256x64Plain(benchmark::State &state) { grabArea(state, false, false); }

BENCHMARK(BM_GrabWholeScreenSharedMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabWholeScreenPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grab256x64SharedMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Grab256x64Plain)->Unit(benchmark::kMicrosecond);

// A paint of w x h pixels: from the server having it (XSync) to the handler.
void damageToHandler(benchmark::State &state, bool sharedMemory)
{
    // Side of the painted square: 16, 256 or 1000 pixels; placed at (10, 10), even 1000 stays
    // inside the 1024 x 1024 window.
    const int size = static_cast<int>(state.range(0));
    // A separate connection that does the painting, apart from the one the display stream uses.
    Display *painter = XOpenDisplay(nullptr);
    if (!painter) {
        state.SkipWithError("no X display");
        return;
    }
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    const Window window = XCreateWindow(painter, DefaultRootWindow(painter), 0, 0, 1024, 1024, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(painter, window);
    XSync(painter, False);
    GC gc = XCreateGC(painter, window, 0, nullptr);

    std::mutex mutex;
    std::condition_variable arrived;
    bool seen = false;
    std::chrono::steady_clock::time_point seenAt;
    X11Options options;
    options.allowSharedMemory = sharedMemory;
    X11Backend backend(options);
    auto stream = backend.createDisplayStream(
        [&](FrameStatus status, const DisplaySurface *surface, const std::vector<QRect> &changed) {
            // Only complete frames that come with a surface count.
            if (status != FrameStatus::Complete || !surface)
                return;
            for (const QRect &r : changed) {
                // Only a rectangle covering the whole square counts, so a partial update of it
                // does not stop the clock early.
                if (r.contains(QRect(10, 10, size, size))) {
                    // seen and seenAt are shared with the benchmark loop, which reads them under
                    // this same mutex.
                    std::lock_guard<std::mutex> lock(mutex);
                    seen = true;
                    seenAt = std::chrono::steady_clock::now();
                    arrived.notify_all();
                }
            }
        });
    if (!stream->start()) {
        state.SkipWithError("stream did not start");
        return;
    }
    // Lets the stream settle before the first timed paint.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unsigned long colour = 0x102030;
    for (auto _ : state) {
        // Past the stream's pacing interval, so only the path itself counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(kMinFrameIntervalMs + 5));
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared before painting, so a handler call left over from the previous square cannot
            // satisfy this iteration's wait.
            seen = false;
        }
        // Alternates between 0x102030 and 0xefdfcf, so each fill changes every pixel of the square
        // from what it held before.
        colour ^= 0xFFFFFF;
        XSetForeground(painter, gc, colour);
        XFillRectangle(painter, window, gc, 10, 10, static_cast<unsigned>(size), static_cast<unsigned>(size));
        // XSync returns once the server has processed the fill, so painted marks the moment the
        // server has it.
        XSync(painter, False);
        const auto painted = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate guards against spurious wakeups; two seconds without the rectangle ends
        // the run with an error.
        if (!arrived.wait_for(lock, std::chrono::seconds(2), [&] { return seen; })) {
            state.SkipWithError("paint never arrived");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(seenAt - painted).count());
    }
    // The stream stops before the painter's GC, window and connection are released.
    stream->stop();
    XFreeGC(painter, gc);
    XDestroyWindow(painter, window);
    XCloseDisplay(painter);
}

void BM_DamageToHandlerSharedMemory(benchmark::State &state) { damageToHandler(state, true); }
void BM_DamageToHandlerPlain(benchmark::State &state) { damageToHandler(state, false); }

// Manual time records only the paint-to-handler span, not the sleeps; a fixed 200 iterations keeps
// the run bounded.
BENCHMARK(BM_DamageToHandlerSharedMemory)->Arg(16)->Arg(256)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_DamageToHandlerPlain)->Arg(16)->Arg(256)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace
