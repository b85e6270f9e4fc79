// Logons per second and command round trips per second against a running
// service over loopback, with one and with eight Viewers at once.
//
// The service is the built executable in a private folder (BenchService).

#include "bench_service_process.h"
#include "test_viewer.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>


using namespace kolvo::viewer;

namespace {
BenchService *gService = nullptr;

void BM_Logon(benchmark::State &state)
{
    Viewer v(QStringLiteral("127.0.0.1"), gService->port());
    for (auto _ : state) {
        const LogonResult r = v.logon(Viewer::newSessionId(), BenchService::Password);
        if (!r.ok()) {
            state.SkipWithError("logon failed");
            break;
        }
    }
    state.counters["logons/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CommandRoundTrip(benchmark::State &state)
{
    Viewer v(QStringLiteral("127.0.0.1"), gService->port());
    const LogonResult r = v.logon(Viewer::newSessionId(), BenchService::Password);
    if (!r.ok()) {
        state.SkipWithError("logon failed");
        return;
    }
    for (auto _ : state) {
        if (!v.command(r.session, 1, {QStringLiteral("ping")}).done) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.counters["commands/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Logon)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CommandRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    BenchService service;
    gService = &service;
    benchmark::RunSpecifiedBenchmarks();
    gService = nullptr;
    return 0;
}
