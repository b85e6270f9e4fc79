// The ID-server link: start to registration, relay request to hand-over and
// stop latency (the manager run in this process against the fake ID server),
// and command round trips and 1 MiB command echoes through a relay against a
// direct connection (the built service). Everything stays on 127.0.0.1.

#include "fake_id_server.h"
#include "id_settings.h"
#include "test_env.h"
#include "test_viewer.h"

#include "common/opt_base.h"
#include "host/global/global_host.h"
#include "host/records/host_opt.h"
#include "relix/relix_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>

#include <unistd.h>

using namespace kolvo::viewer;
using kolvo::idserver::FakeIdServer;
using kolvo::test::IsolatedEnv;

namespace {
// Shared by the settings the host is given and by every logon checked against them.
const QString Password = QStringLiteral("bench relay 5");

// Writes host settings to file: the listening port, a single-password hash of Password, and ID
// settings whose entry port is the fake ID server's; returns whether the save succeeded.
bool writeSettings(const QString &file, quint16 port, quint16 idPort)
{
    THostOpt opt(file);
    opt.fGeneral.fPort = port;
    opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(Password);
    opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
    kolvo::test::IdSettings id;
    id.entryPort = idPort;
    kolvo::test::applyIdSettings(opt, id);
    return opt.save(true);
}

// Start to registration and stop, in this process.
void BM_StartToRegistrationAndStop(benchmark::State &state)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    QDir().mkpath(env.settingsDir());
    // The manager reads its settings from this default name when reopened below, so it must be set
    // before reopen.
    TOptBase::fDefaultFileName = env.settingsDir() + QStringLiteral("/host_settings.xml");
    FakeIdServer fake;
    const quint16 idPort = fake.listenControl();
    // A free local port for the host, plus the fake's control port for the ID link.
    if (!writeSettings(TOptBase::fDefaultFileName, kolvo::test::freePort(), idPort)) {
        state.SkipWithError("settings");
        return;
    }
    TGlobalHost::fRelixManager.reopen();
    double startMs = 0;
    double stopMs = 0;
    for (auto _ : state) {
        // Registrations are counted before the start, so only a new one ends the wait.
        const int before = fake.registrations().size();
        QElapsedTimer t;
        t.start();
        TGlobalHost::fRelixManager.startIdConnection();
        // Pumps the event loop in 1 ms slices until the fake records a registration or 10 s pass.
        while (fake.registrations().size() == before && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        startMs += double(t.nsecsElapsed()) / 1e6;
        t.restart();
        kolvo::test::whilePumping([] { TGlobalHost::fRelixManager.stopIdConnection(); });
        stopMs += double(t.nsecsElapsed()) / 1e6;
    }
    // Averages per iteration: ten iterations summing 250 ms report 25 ms.
    state.counters["start_to_registration_ms"] = startMs / double(state.iterations());
    state.counters["stop_ms"] = stopMs / double(state.iterations());
    // Shuts the manager down and clears the default file name, so later code does not reach the
    // isolated settings.
    TGlobalHost::fRelixManager.shutdown();
    TOptBase::fDefaultFileName.clear();
}

// The built service with its ID link on the fake.
class LinkedService
{
public:
    // Starts the host as its own process in an isolated environment, registered with the fake ID
    // server, and holds a logged-on session for the command benchmarks.
    LinkedService()
    {
        QDir().mkpath(fEnv.settingsDir());
        fPort = kolvo::test::freePort();
        const quint16 idPort = fFake.listenControl();
        fViewerPort = fFake.listenViewer();
        writeSettings(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"), fPort, idPort);
        QProcessEnvironment e = fEnv.environment();
        // Two more free ports, handed to the service through its environment.
        e.insert(QStringLiteral("KOLVO_HOST_TEST_ID_PORTS"),
                 QStringLiteral("%1,%2").arg(kolvo::test::freePort()).arg(kolvo::test::freePort()));
        fService.start({}, e);
        // Waits up to 30 s until the service accepts on its port and the fake has seen a
        // registration.
        kolvo::test::waitFor(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QStringLiteral("127.0.0.1"), fPort);
                return probe.waitForConnected(200) && !fFake.registrations().isEmpty();
            },
            30000);
        // The certificate is made at start; let the first logon find it.
        for (int i = 0; i < 100 && !fSession.valid(); ++i) {
            // Up to 100 tries, 100 ms apart (about 10 s), until a logon yields a valid session;
            // main treats an invalid one as the service not coming up.
            fSession = Viewer(QStringLiteral("127.0.0.1"), fPort).logon(Viewer::newSessionId(), Password).session;
            if (!fSession.valid())
                QThread::msleep(100);
        }
    }
    ~LinkedService()
    {
        // Asks the process to end, waits up to 5 s, then kills it; the fake is stopped last.
        fService.terminate();
        if (!fService.waitForExit(5000))
            fService.kill();
        fFake.stop();
    }

    IsolatedEnv fEnv;
    FakeIdServer fFake;
    kolvo::test::RoleProcess fService;
    quint16 fPort = 0;
    quint16 fViewerPort = 0;
    Session fSession;
};

// Set by main only while the benchmarks run; every benchmark but the first dereferences it.
LinkedService *gLinked = nullptr;

// From the Viewer's connect at the fake (which sends the relay request) to
// the check-IP answer, after which the socket is handed over.
void BM_RelayRequestToHandover(benchmark::State &state)
{
    double totalMs = 0;
    for (auto _ : state) {
        // Relays are counted before connecting, so only the one this connect causes ends the wait.
        const int before = gLinked->fFake.relays().size();
        QElapsedTimer t;
        t.start();
        const int fd = kolvo::idserver::connectTo(QStringLiteral("127.0.0.1"), gLinked->fViewerPort);
        // Polls every 200 microseconds for up to 20 s.
        while (gLinked->fFake.relays().size() == before && t.elapsed() < 20000)
            QThread::usleep(200);
        totalMs += double(t.nsecsElapsed()) / 1e6;
        ::close(fd);
    }
    state.counters["relay_to_handover_ms"] = totalMs / double(state.iterations());
}

void BM_CommandRoundTrip(benchmark::State &state)
{
    // Argument 0 goes to the service's own port; argument 1 goes to the fake's Viewer port, which
    // relays.
    const bool relayed = state.range(0) == 1;
    Viewer v(QStringLiteral("127.0.0.1"), relayed ? gLinked->fViewerPort : gLinked->fPort);
    for (auto _ : state) {
        // Command 1 with a single ping argument, over the session that LinkedService logged on.
        if (!v.command(gLinked->fSession, 1, {QStringLiteral("ping")}).done) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.SetLabel(relayed ? "relayed" : "direct");
    // kIsRate divides the iteration count by the elapsed time, giving commands per second.
    state.counters["commands/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CommandEcho1MiB(benchmark::State &state)
{
    const bool relayed = state.range(0) == 1;
    Viewer v(QStringLiteral("127.0.0.1"), relayed ? gLinked->fViewerPort : gLinked->fPort);
    const QString payload(512 * 1024, QLatin1Char('x')); // 1 MiB as UTF-16
    for (auto _ : state) {
        const CommandResult r = v.command(gLinked->fSession, 1, {payload});
        // The echo must come back with the same length as the payload.
        if (!r.done || r.list.value(0).size() != payload.size()) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetLabel(relayed ? "relayed" : "direct");
    // 2 MiB per pass: the 1 MiB payload out and its 1 MiB echo back.
    state.SetBytesProcessed(state.iterations() * 2 * 1024 * 1024);
}

BENCHMARK(BM_StartToRegistrationAndStop)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayRequestToHandover)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandEcho1MiB)->Arg(0)->Arg(1)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    // Set before QCoreApplication is created.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    {
        // Scoped so that the service is stopped and gLinked cleared before benchmark::Shutdown.
        LinkedService linked;
        gLinked = &linked;
        if (!linked.fSession.valid()) {
            std::fputs("the service did not come up\n", stderr);
            return 1;
        }
        benchmark::RunSpecifiedBenchmarks();
        gLinked = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
