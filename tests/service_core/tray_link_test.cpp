// The tray link between the service and the agent panel: the service side in
// this process against a panel endpoint of the test's own, and the panel role
// as a real process against a service side of the test's own.

#include "common/app_instance_thread.h"
#include "common/my_message.h"
#include "host/global/global_host.h"
#include "host/host_module.h"
#include "ipc_peer.h"
#include "pump.h"
#include "relix/relix_settings_server.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QTimer>

#include <gtest/gtest.h>

#include <vector>

using kolvo::test::IsolatedEnv;
using kolvo::test::pumpUntil;
using kolvo::test::RoleProcess;

namespace {

constexpr int ReplyMs = 10000;

struct Received
{
    int code;
    QString text;
};

// One side of a tray link held by the test: a listening endpoint (the panel's
// part) or a connecting channel (the service's part), recording what arrives.
class LinkPeer : public kolvo::test::IpcPeer
{
public:
    explicit LinkPeer(bool listening)
        : IpcPeer(!listening, [this](TIpcChannel &, int code, QByteArray &data) {
              TMyMessage msg;
              msg.unSerialize(data);
              QMutexLocker lock(&fLock);
              fReceived.push_back({code, msg.string_param});
          })
    {
    }
    ~LinkPeer() override { close(); }

    void send(int code, const QString &text = QString())
    {
        TMyMessage msg;
        msg.code = code;
        msg.string_param = text;
        fManager.sendMsg(&msg);
    }
    int channelCount() { return fManager.getActiveChannelCount(); }
    bool waitFor(int code, QString *text = nullptr)
    {
        return pumpUntil(
            [&] {
                QMutexLocker lock(&fLock);
                for (const Received &r : fReceived) {
                    if (r.code == code) {
                        if (text)
                            *text = r.text;
                        return true;
                    }
                }
                return false;
            },
            ReplyMs);
    }

private:
    QMutex fLock;
    std::vector<Received> fReceived;
};

// Runs the application's event loop until it quits or ms pass; the elapsed ms.
qint64 runUntilQuit(int ms)
{
    QElapsedTimer timer;
    timer.start();
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    guard.start(ms);
    const int code = QCoreApplication::exec();
    return code == 0 ? timer.elapsed() : -1;
}

} // namespace

TEST(TrayLink, ServiceAnswersThePanelsMessages)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    LinkPeer panel(true);
    const QString endpoint = TAppInstanceThread::processEndpointName(QStringLiteral("4242"));
    ASSERT_TRUE(panel.listen(endpoint));

    THostModule module;
    module.fRelixSettingsServer = std::make_unique<TRelixSettingsServer>(nullptr, TGlobalHost::fRelixManager,
                                                                         TGlobalHost::fSessionManager);
    module.initIPC();
    TIpcChannel *link = module.linkTray(endpoint);
    ASSERT_TRUE(pumpUntil([&] { return panel.channelCount() == 1; }, ReplyMs));

    // 2: echoed with " xxx!".
    panel.send(2, QStringLiteral("title"));
    QString echo;
    ASSERT_TRUE(panel.waitFor(2, &echo));
    EXPECT_EQ(echo, QStringLiteral("title xxx!"));

    // 110: the named session is deleted; 120: the named mode is closed.
    auto *session = new THostSession;
    session->fId = QStringLiteral("tray-session");
    auto *other = new THostSession;
    other->fId = QStringLiteral("tray-other");
    THostSessionMode screen;
    other->addSessionMode(screen);
    ASSERT_TRUE(TGlobalHost::fSessionManager.addSession(*session));
    ASSERT_TRUE(TGlobalHost::fSessionManager.addSession(*other));
    panel.send(110, QStringLiteral("TRAY-SESSION"));
    panel.send(120, screen.fId);
    panel.send(120, QStringLiteral("{no-such-mode}"));
    panel.send(77, QStringLiteral("ignored"));
    EXPECT_TRUE(pumpUntil([&] { return session->isDeleted() && screen.fClosed; }, ReplyMs));
    EXPECT_FALSE(other->isDeleted());
    other->deleteSessionMode(screen.fId);

    // 10: forwarded to every panel, then the service quits about 2 s later.
    panel.send(10);
    EXPECT_TRUE(panel.waitFor(10));
    const qint64 quitAfter = runUntilQuit(8000);
    EXPECT_GE(quitAfter, 1000);
    EXPECT_LE(quitAfter, 6000);

    link->myTerminate();
    delete link; // joins its thread
    EXPECT_EQ(module.fIpcManager->getActiveChannelCount(), 0);
}

TEST(TrayLink, PanelQuitsOnMessageTen)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    // A live service marker keeps the panel from quitting on its own.
    TAppInstanceThread marker(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent, 70511);
    marker.start();

    RoleProcess panelProcess;
    ASSERT_TRUE(panelProcess.start({QStringLiteral("-tray"), QStringLiteral("-ipc"), QStringLiteral("77")},
                                   env.environment()));
    LinkPeer service(false);
    const QString endpoint = TAppInstanceThread::processEndpointName(QStringLiteral("77"));
    ASSERT_TRUE(kolvo::test::waitFor(
        [&] {
            if (service.channelCount() == 0)
                service.connectTo(endpoint);
            QThread::msleep(300);
            return service.channelCount() == 1;
        },
        ReplyMs));
    EXPECT_TRUE(panelProcess.isRunning());
    service.send(10);
    EXPECT_TRUE(panelProcess.waitForExit(ReplyMs)) << panelProcess.standardError().toStdString();
    EXPECT_EQ(panelProcess.exitCode(), 0);
    EXPECT_FALSE(panelProcess.crashed());
    marker.requestInterruption();
    marker.wait();
}

TEST(TrayLink, PanelQuitsWhenNoServiceIsAlive)
{
    IsolatedEnv env;
    RoleProcess panelProcess;
    ASSERT_TRUE(panelProcess.start({QStringLiteral("-tray"), QStringLiteral("-ipc"), QStringLiteral("78")},
                                   env.environment()));
    // Three checks of two seconds each, then the quit.
    EXPECT_TRUE(panelProcess.waitForExit(20000));
    EXPECT_EQ(panelProcess.exitCode(), 0);
    EXPECT_FALSE(panelProcess.crashed());
}
