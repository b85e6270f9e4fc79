// Settings IPC and the agent panel: status round trips per second through a
// settings server of this process with 1 and 8 clients polling at once, and
// the cost of applying a changed status to the panel with 0, 10 and 100
// Viewers listed.

#include "common/ipc_manager.h"
#include "common/my_message.h"
#include "host/global/global_host.h"
#include "host/records/host_opt.h"
#include "host/records/host_session_manager.h"
#include "relix/relix_settings_client.h"
#include "relix/relix_settings_codes.h"
#include "relix/relix_settings_server.h"
#include "ui/kolvo_resources.h"
#include "ui/notification_panel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// With 8 clients, one iteration counts 8 × 20 = 160 round trips.
constexpr int RoundTripsPerClient = 20;
// One unanswered message fails the whole iteration after this wait.
constexpr int ReplyWaitMs = 10000;

// One polling client: sends code 20 and waits for the reply, again and again.
class Poller
{
public:
    explicit Poller(const QString &endpoint)
    {
        // The handler runs directly in whichever thread emits the signal, while roundTrips reads
        // the count from a benchmark thread; that is why fReplies is atomic.
        QObject::connect(&fClient, &TRelixSettingsClient::processXmlMsg, &fClient,
                         [this](TIpcChannel &, int code, QByteArray &) {
                             if (code == TSettingsIpc::GetStatus)
                                 ++fReplies;
                         },
                         Qt::DirectConnection);
        fClient.connectIpc(endpoint);
    }
    bool roundTrips(int n)
    {
        for (int i = 0; i < n; ++i) {
            // A reply is noticed when the count moves past this snapshot. Only one message is
            // outstanding at a time, so any GetStatus reply answers this one.
            const int before = fReplies;
            TMyMessage msg;
            msg.code = TSettingsIpc::GetStatus;
            fClient.sendMsg(&msg);
            QElapsedTimer t;
            t.start();
            while (fReplies == before) {
                if (t.elapsed() > ReplyWaitMs)
                    return false;
                QThread::usleep(200);
            }
        }
        return true;
    }

private:
    // Declared before fClient, so fReplies is destroyed after it and outlives the client whose
    // handler increments it.
    std::atomic<int> fReplies{0};
    TRelixSettingsClient fClient;
};

void BM_StatusRoundTrips(benchmark::State &state)
{
    const int clients = int(state.range(0));
    THostOpt record;
    TRelixSettingsServer server(&record, TGlobalHost::fRelixManager, TGlobalHost::fSessionManager);
    // The process id in the name keeps concurrent benchmark runs from sharing an endpoint.
    server.fIpcName = QStringLiteral("bench_settings_%1").arg(QCoreApplication::applicationPid());
    if (!server.startListen()) {
        state.SkipWithError("cannot listen");
        return;
    }
    std::vector<std::unique_ptr<Poller>> pollers;
    for (int i = 0; i < clients; ++i)
        pollers.push_back(std::make_unique<Poller>(server.fIpcName));
    // The server accepts on this thread.
    for (int i = 0; i < 250 && server.fIpcManager.getActiveChannelCount() < clients; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    qint64 trips = 0;
    for (auto _ : state) {
        std::atomic<bool> ok{true};
        std::vector<std::thread> threads;
        // A fresh thread per poller is created inside each timed iteration, and all of them are
        // joined before ok is read.
        for (auto &p : pollers)
            threads.emplace_back([&, poller = p.get()] {
                if (!poller->roundTrips(RoundTripsPerClient))
                    ok = false;
            });
        for (auto &t : threads)
            t.join();
        if (!ok) {
            state.SkipWithError("a reply did not come");
            break;
        }
        // Only completed iterations add trips, so a skipped iteration adds nothing to the items/s
        // figure.
        trips += qint64(clients) * RoundTripsPerClient;
    }
    state.SetItemsProcessed(trips);
}
BENCHMARK(BM_StatusRoundTrips)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A status reply with n Viewers, each with one screen mode; salt makes two
// replies differ.
QByteArray statusWith(int n, int salt)
{
    THostSessionManager status;
    status.fRelixSettings.fRelixId = QStringLiteral("123456789012");
    status.fEnabled = true;
    status.fConnected = true;
    // The salt changes only the agent password, which is enough to make the two replies differ.
    status.fAgentPwd = QStringLiteral("pw-%1").arg(salt);
    std::vector<std::unique_ptr<THostSessionMode>> modes;
    for (int i = 0; i < n; ++i) {
        auto *s = new THostSession;
        s->fId = QStringLiteral("{session-%1}").arg(i);
        // Even-numbered sessions are direct connections and odd-numbered ones are not, so the list
        // holds both kinds.
        s->fIsDirectConnection = (i % 2) == 0;
        s->fIp = QStringLiteral("127.0.0.1");
        s->fPeerVersion.fDeviceName = QStringLiteral("viewer-%1").arg(i);
        modes.push_back(std::make_unique<THostSessionMode>());
        modes.back()->fMode = 1;
        s->addSessionMode(*modes.back());
        status.addSession(*s);
    }
    TMyMessage reply;
    reply.code = TSettingsIpc::GetStatus;
    status.serialize(reply.data);
    // The modes are freed when the vector goes at return, so the sessions drop their references to
    // them first.
    for (THostSession *s : qAsConst(status.fSessions))
        s->clearModes();
    QByteArray bytes;
    reply.serialize(bytes);
    return bytes;
}

void BM_ApplyChangedStatus(benchmark::State &state)
{
    const int viewers = int(state.range(0));
    // which toggles 0, 1, 0, …, so each iteration applies a status that differs from the one
    // applied before it.
    const QByteArray replies[2] = {statusWith(viewers, 1), statusWith(viewers, 2)};
    TIpcManager tray;
    auto *panel = new TNotificationPanel(tray);
    int which = 0;
    for (auto _ : state) {
        panel->processXmlMsgIpcClientUI(TSettingsIpc::GetStatus, replies[which]);
        // The list is rebuilt by a one-shot; here at once.
        panel->syncList();
        which ^= 1;
    }
    state.SetItemsProcessed(state.iterations());
    delete panel;
    QCoreApplication::processEvents();
}
BENCHMARK(BM_ApplyChangedStatus)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir runtime;
    // Points the runtime folder at a temporary one that QTemporaryDir removes when main returns.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // Without a display the UI runs offscreen, unless the caller has already chosen a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    kolvoInitResources();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Unknown command-line arguments end the run with status 1 before any benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
