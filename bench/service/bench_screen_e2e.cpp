// The whole screen and input road with real processes on the display in
// $DISPLAY (scripts/bench.sh gives 1920x1080): the built service, the
// worker it starts, the test Viewer on loopback acknowledging every frame at
// once, and X clients that paint or watch.
//   BM_DamageToFrame/<side>: from an X client's paint of a side x side
//     square reaching the server (XSync) to the frame's last byte at the
//     Viewer; the yardstick is bench_platform's BM_DamageToHandler.
//   BM_Changing30Hz: a 256x256 area repainted 30 times a second for 5 s:
//     frames per second, Viewer bytes per frame against the raw changed
//     pixels, CPU of service and worker per frame (yardstick: plain libvpx
//     in bench_capture).
//   BM_ServiceMemory30Hz/<viewer>: the service's peak resident size over 8 s
//     of that area with a Viewer that acknowledges at once (0), after 900 ms
//     (1), or stops reading (2).
//   BM_InputRecordToEvent: a move record from the Viewer to the client's
//     MotionNotify; BM_InputRecordsPerSecond: 1000 moves in one packet.
//     Yardsticks: bench_input's BM_MovePostToEvent and
//     BM_MovePostsPerSecond.

#include "bench_service_process.h"
#include "viewer_kinds.h"
#include "input_records.h"
#include "process_tree.h"
#include "test_viewer.h"
#include "viewer_screen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

// Xlib last: its macros clash with Qt's names.
#include "x11_client.h"

using namespace kolvo::viewer;
using kolvo::test::X11Client;
using Clock = std::chrono::steady_clock;

namespace {

// An X server without other clients resets whenever its last client leaves.
Display *const gKeepServerUp = XOpenDisplay(nullptr);

constexpr int FrameWaitMs = 10000;
constexpr int QuietMs = 60;
constexpr int AreaSide = 256;
constexpr int ChangingRunMs = 5000;
constexpr int MemoryRunMs = 8000;
constexpr int Batch = 1000;

QSize screenSize()
{
    return gKeepServerUp ? QSize(DisplayWidth(gKeepServerUp, DefaultScreen(gKeepServerUp)),
                                 DisplayHeight(gKeepServerUp, DefaultScreen(gKeepServerUp)))
                         : QSize();
}

// The service, a logged-on Viewer with a screen channel, and its worker.
struct Road
{
    std::unique_ptr<BenchService> service;
    std::unique_ptr<Viewer> viewer;
    std::unique_ptr<ScreenClient> screen;
    qint64 workerPid = 0;

    bool start()
    {
        service = std::make_unique<BenchService>();
        viewer = std::make_unique<Viewer>(QStringLiteral("127.0.0.1"), service->port());
        const LogonResult r = viewer->logon(Viewer::newSessionId(), BenchService::Password);
        if (!r.ok())
            return false;
        screen = std::make_unique<ScreenClient>(*viewer, r.session);
        ScreenFrame first;
        if (!screen->open(ScreenSettings{}.toXml()) || !screen->readFrame(first, FrameWaitMs) || !screen->ack())
            return false;
        for (const auto &child : kolvo::test::childProcesses(service->pid())) {
            if (child.arguments.contains(QStringLiteral("-work")))
                workerPid = child.pid;
        }
        return workerPid != 0;
    }

    // Reads and acknowledges frames until none comes for QuietMs.
    void settle()
    {
        ScreenFrame f;
        while (screen->readFrame(f, QuietMs))
            screen->ack();
    }
};

// Repaints the area with a new colour 30 times a second while it lives.
class Painter
{
public:
    Painter()
        : fThread([this] {
            X11Client x(DisplayString(gKeepServerUp));
            if (!x.showWindow(QRect(100, 100, AreaSide, AreaSide), 0x808080))
                return;
            for (unsigned i = 1; !fStop; ++i) {
                const unsigned long colour = (i * 0x2F4D9Bu) & 0xFFFFFFu;
                x.fill(QRect(0, 0, AreaSide, AreaSide), colour);
                x.fill(QRect(int(i * 17 % 200), int(i * 29 % 200), 56, 56), ~colour & 0xFFFFFFu);
                XSync(x.display(), False);
                std::this_thread::sleep_for(std::chrono::microseconds(1000000 / 30));
            }
        })
    {
    }
    ~Painter()
    {
        fStop = true;
        fThread.join();
    }

private:
    std::atomic<bool> fStop{false};
    std::thread fThread;
};

void BM_DamageToFrame(benchmark::State &state)
{
    const int side = int(state.range(0));
    Road road;
    if (!road.start()) {
        state.SkipWithError("screen channel did not open");
        return;
    }
    X11Client x(DisplayString(gKeepServerUp));
    if (!x.showWindow(QRect(0, 0, 1024, 1024), 0x000000)) {
        state.SkipWithError("no window");
        return;
    }
    unsigned long colour = 0x102030;
    ScreenFrame f;
    for (auto _ : state) {
        road.settle();
        colour ^= 0xFFFFFF;
        x.fill(QRect(10, 10, side, side), colour);
        XSync(x.display(), False);
        const auto painted = Clock::now();
        if (!road.screen->readFrame(f, FrameWaitMs)) {
            state.SkipWithError("no frame");
            break;
        }
        const auto arrived = Clock::now();
        road.screen->ack();
        state.SetIterationTime(std::chrono::duration<double>(arrived - painted).count());
    }
}

void BM_Changing30Hz(benchmark::State &state)
{
    Road road;
    if (!road.start()) {
        state.SkipWithError("screen channel did not open");
        return;
    }
    for (auto _ : state) {
        Painter painter;
        QThread::msleep(300);
        road.settle();
        const double serviceBefore = processCpuMs(road.service->pid());
        const double workerBefore = processCpuMs(road.workerPid);
        qint64 frames = 0, bytes = 0;
        QElapsedTimer t;
        t.start();
        ScreenFrame f;
        while (t.elapsed() < ChangingRunMs) {
            if (!road.screen->readFrame(f, 1000))
                continue;
            road.screen->ack();
            ++frames;
            bytes += f.bytes().size();
        }
        const double seconds = double(t.elapsed()) / 1000.0;
        if (frames == 0) {
            state.SkipWithError("no frame");
            return;
        }
        state.counters["fps"] = double(frames) / seconds;
        state.counters["fps_to_30"] = double(frames) / seconds / 30.0;
        state.counters["bytes_per_frame"] = double(bytes) / double(frames);
        state.counters["bytes_to_raw_changed"] = double(bytes) / double(frames) / double(AreaSide * AreaSide * 4);
        state.counters["service_cpu_ms_per_frame"] = (processCpuMs(road.service->pid()) - serviceBefore) / double(frames);
        state.counters["worker_cpu_ms_per_frame"] = (processCpuMs(road.workerPid) - workerBefore) / double(frames);
    }
}

void BM_ServiceMemory30Hz(benchmark::State &state)
{
    const int viewerKind = int(state.range(0));
    for (auto _ : state) {
        Road road;
        if (!road.start()) {
            state.SkipWithError("screen channel did not open");
            return;
        }
        Painter painter;
        const qint64 peak = peakServiceKiB(*road.screen, road.service->pid(), ViewerKind(viewerKind), MemoryRunMs);
        state.counters["service_peak_rss_kib"] = double(peak);
    }
}

// A window over the screen that reads pointer motion.
struct MotionWatcher
{
    X11Client x{DisplayString(gKeepServerUp)};
    QSize size = screenSize();

    bool show() { return x.showWindow(QRect(QPoint(0, 0), size), 0x000000, PointerMotionMask); }

    bool waitMotionTo(const QPoint &p)
    {
        return x.waitForEvent(
            [&](const XEvent &e) { return e.type == MotionNotify && QPoint(e.xmotion.x_root, e.xmotion.y_root) == p; },
            FrameWaitMs);
    }

    QByteArray moveTo(const QPoint &p) const
    {
        return input::move(input::position(p.x(), size.width()), input::position(p.y(), size.height()));
    }
};

bool startWatched(benchmark::State &state, Road &road, MotionWatcher &w)
{
    if (road.start() && w.show())
        return true;
    state.SkipWithError("screen channel or window did not open");
    return false;
}

void BM_InputRecordToEvent(benchmark::State &state)
{
    Road road;
    MotionWatcher w;
    if (!startWatched(state, road, w))
        return;
    int i = 0;
    for (auto _ : state) {
        const QPoint target(200 + (i % 2) * 300, 300);
        ++i;
        w.x.clearEvents();
        const auto sent = Clock::now();
        if (!road.screen->sendInput(w.moveTo(target)) || !w.waitMotionTo(target)) {
            state.SkipWithError("move did not arrive");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
    }
}

void BM_InputRecordsPerSecond(benchmark::State &state)
{
    Road road;
    MotionWatcher w;
    if (!startWatched(state, road, w))
        return;
    qint64 records = 0;
    int round = 0;
    for (auto _ : state) {
        QByteArray batch;
        QPoint last;
        for (int i = 0; i < Batch; ++i) {
            last = QPoint(100 + (i % 500), 100 + (round % 2) * 200 + (i % 3));
            batch += w.moveTo(last);
        }
        ++round;
        w.x.clearEvents();
        if (!road.screen->sendInput(batch) || !w.waitMotionTo(last)) {
            state.SkipWithError("moves did not arrive");
            break;
        }
        records += Batch;
    }
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DamageToFrame)->Arg(16)->Arg(256)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_Changing30Hz)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceMemory30Hz)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputRecordToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_InputRecordsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
