// The service's screen relay between a worker and a Viewer on loopback: the
// service is the built executable; its worker is the fake worker of the
// screen tests, so that the relay alone is measured: it sends one frame
// buffer again and again, stamped with the monotonic clock when it leaves.
// The test Viewer acknowledges every frame at once.
//   BM_FrameRelay/<bytes>: frames per second through the relay, worker-to-
//     Viewer latency, bytes on the Viewer's wire per frame byte, service CPU
//     per frame.
//   BM_ServiceMemory/<viewer>: the service's peak resident size while 1 MiB
//     frames stream for 10 s to a Viewer that acknowledges at once (0), after
//     900 ms (1), or stops reading (2).

#include "bench_service_process.h"
#include "viewer_kinds.h"
#include "test_viewer.h"
#include "viewer_screen.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <unistd.h>

using namespace kolvo::viewer;

namespace {

constexpr int FrameWaitMs = 10000;
constexpr int MemoryRunMs = 10000;

qint64 monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A frame buffer of one compressed-bitmap record with a random body.
QByteArray frameOf(int bytes)
{
    QByteArray frame(bytes, '\0');
    QRandomGenerator rng(7);
    for (int i = 36; i < bytes; ++i)
        frame[i] = char(rng.generate() & 0xFF);
    const quint32 body = quint32(bytes - 36);
    for (int i = 0; i < 4; ++i)
        frame[4 + i] = char((body >> (8 * i)) & 0xFF);
    return frame;
}

struct RelayRun
{
    std::unique_ptr<BenchService> service;
    std::unique_ptr<Viewer> viewer;
    std::unique_ptr<ScreenClient> screen;

    bool start(const QByteArray &frame)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("KOLVO_HOST_TEST_WORKER_EXE"), QStringLiteral(KOLVO_FAKE_WORKER_EXE));
        env.insert(QStringLiteral("KOLVO_FAKE_WORKER_DIR"), QStringLiteral("{root}/worker"));
        service = std::make_unique<BenchService>(env);
        const QString spool = service->root() + QStringLiteral("/worker/out");
        QDir().mkpath(spool);
        viewer = std::make_unique<Viewer>(QStringLiteral("127.0.0.1"), service->port());
        const LogonResult r = viewer->logon(Viewer::newSessionId(), BenchService::Password);
        if (!r.ok())
            return false;
        screen = std::make_unique<ScreenClient>(*viewer, r.session);
        if (!screen->open(ScreenSettings{}.toXml()))
            return false;
        QFile file(spool + QStringLiteral("/repeat-stamp.part"));
        if (!file.open(QIODevice::WriteOnly) || file.write(frame) != frame.size())
            return false;
        file.close();
        return QFile::rename(file.fileName(), spool + QStringLiteral("/repeat-stamp.frame"));
    }
};

void BM_FrameRelay(benchmark::State &state)
{
    const QByteArray frame = frameOf(int(state.range(0)));
    RelayRun run;
    if (!run.start(frame)) {
        state.SkipWithError("screen channel did not open");
        return;
    }
    ScreenFrame f;
    // The first frames settle the stream.
    for (int i = 0; i < 3; ++i) {
        if (!run.screen->readFrame(f, FrameWaitMs) || !run.screen->ack()) {
            state.SkipWithError("no frame");
            return;
        }
    }
    const qint64 pid = run.service->pid();
    const double cpuBefore = processCpuMs(pid);
    double latencyNs = 0;
    qint64 frames = 0;
    for (auto _ : state) {
        if (!run.screen->readFrame(f, FrameWaitMs)) {
            state.SkipWithError("no frame");
            break;
        }
        const qint64 now = monotonicNs();
        run.screen->ack();
        const QByteArray got = f.bytes();
        if (got.size() != frame.size()) {
            state.SkipWithError("frame changed on the way");
            break;
        }
        qint64 stamp = 0;
        for (int i = 7; i >= 0; --i)
            stamp = (stamp << 8) | quint8(got[36 + i]);
        latencyNs += double(now - stamp);
        ++frames;
    }
    if (frames == 0)
        return;
    // Code 12, code 2, length, blob header and IV, padding.
    const double wirePerFrame = 4 + 4 + 4 + 20 + double((frame.size() / 16 + 1) * 16);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["latency_us"] = latencyNs / double(frames) / 1000.0;
    state.counters["wire_bytes_per_frame_byte"] = wirePerFrame / double(frame.size());
    state.counters["service_cpu_ms_per_frame"] = (processCpuMs(pid) - cpuBefore) / double(frames);
}

void BM_ServiceMemory(benchmark::State &state)
{
    const int viewerKind = int(state.range(0));
    const QByteArray frame = frameOf(1024 * 1024);
    for (auto _ : state) {
        RelayRun run;
        if (!run.start(frame)) {
            state.SkipWithError("screen channel did not open");
            return;
        }
        const qint64 peak = peakServiceKiB(*run.screen, run.service->pid(), ViewerKind(viewerKind), MemoryRunMs);
        state.counters["service_peak_rss_kib"] = double(peak);
    }
}

BENCHMARK(BM_FrameRelay)->Arg(16 * 1024)->Arg(256 * 1024)->Arg(4 * 1024 * 1024)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ServiceMemory)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
