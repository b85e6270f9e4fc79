// A screen channel served in this test process, so that its mode can be
// closed as the agent panel's close request does (code 120) and the session
// table looked at: the mode is registered while the channel lives, the
// channel ends when it is closed, no input reaches the worker after that,
// and the mode leaves the session.

#include "common/opt_base.h"
#include "common/tcp_server.h"
#include "host/global/global_host.h"
#include "host/host_module.h"
#include "host/records/host_opt.h"
#include "host/session_process_control_thread.h"
#include "test_env.h"
#include "viewer_screen.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace kolvo::viewer;
using kolvo::test::waitFor;

namespace {

const QString Password = QStringLiteral("mode close 3");
constexpr int WaitMs = 10000;

int countLines(const QString &file, const QByteArray &word)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readAll().count(" " + word + " ");
}

// Keeps the listener's events going in this thread until the future is ready.
template <typename T>
T pumpUntilReady(std::future<T> &f)
{
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return f.get();
}

} // namespace

TEST(ScreenMode, ClosingTheModeEndsTheChannelAndStopsInput)
{
    kolvo::test::IsolatedEnv env;
    env.applyToThisProcess();
    const QString workerDir = env.root() + QStringLiteral("/worker");
    ASSERT_TRUE(QDir().mkpath(workerDir + QStringLiteral("/out")));
    qputenv(TSessionProccessControlThread::WorkerExeVariable, KOLVO_FAKE_WORKER_EXE);
    qputenv("KOLVO_FAKE_WORKER_DIR", workerDir.toLocal8Bit());
    const QString events = workerDir + QStringLiteral("/events.log");

    ASSERT_TRUE(QDir().mkpath(env.settingsDir()));
    TOptBase::fDefaultFileName = env.settingsDir() + QStringLiteral("/host_settings.xml");
    THostOpt opt;
    opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(Password);
    opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
    ASSERT_TRUE(opt.save(true));
    THostModule module;
    // The service's own first-start step stores the TLS certificate.
    module.checkCertificate();
    TTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &TTcpServer::process, &module, &THostModule::processTcpServerHandler,
                     Qt::DirectConnection);

    Viewer viewer(QStringLiteral("127.0.0.1"), server.serverPort());
    std::promise<Session> opened;
    std::promise<void> modeClosed;
    auto openedFuture = opened.get_future();
    auto closedFuture = modeClosed.get_future().share();
    auto viewerSide = std::async(std::launch::async, [&]() -> bool {
        const LogonResult r = viewer.logon(Viewer::newSessionId(), Password);
        ScreenClient screen(viewer, r.session);
        if (!r.ok() || !screen.open(ScreenSettings{}.toXml()) ||
            !waitFor([&] { return countLines(events, "kind4") == 1; }, WaitMs) ||
            !screen.sendInput(screen::inputRecord(1, 0, 1, 1, 0)) ||
            !waitFor([&] { return countLines(events, "input1") == 1; }, WaitMs)) {
            opened.set_value(Session{});
            return false;
        }
        opened.set_value(r.session);
        closedFuture.wait();
        for (int i = 0; i < 5; ++i)
            screen.sendInput(screen::inputRecord(1, 0, 2, 2, 0));
        return screen.waitClosed(WaitMs);
    });

    const Session session = pumpUntilReady(openedFuture);
    ASSERT_FALSE(session.id.isEmpty());
    THostSession *s = TGlobalHost::fSessionManager.getSessionById(session.id, false);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->modeCount(), 1);
    const QString modeId = s->fModes.first()->fId;
    EXPECT_EQ(s->fModes.first()->fMode, 1);
    // What the panel's close request does.
    ASSERT_TRUE(TGlobalHost::fSessionManager.closeSessionMode(modeId));
    modeClosed.set_value();
    EXPECT_TRUE(pumpUntilReady(viewerSide));

    EXPECT_EQ(countLines(events, "input1"), 1);
    EXPECT_EQ(s->modeCount(), 0);
    EXPECT_FALSE(s->isDeleted());
    server.close();
    TOptBase::fDefaultFileName.clear();
    qunsetenv(TSessionProccessControlThread::WorkerExeVariable);
}
