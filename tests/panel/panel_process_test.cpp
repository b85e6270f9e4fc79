// The panel as the real role process on the private display, with a tray
// host: launched by the service, ended by its close button, by the
// service's death and by the quit message.

#include "../service_core/process_tree.h"
#include "../service_proto/service_fixture.h"
#include "../settings_ipc/settings_peer.h"
#include "fake_id_server.h"
#include "id_settings.h"
#include "panel_test_env.h"
#include "screenshot.h"

#include "common/app_instance_thread.h"
#include "host/records/host_opt.h"
#include "host/records/host_session_manager.h"
#include "host/records/tray_link_codes.h"
#include "relix/relix_settings_codes.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <sys/prctl.h>

// X11 last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace kolvo::test;

namespace {

constexpr int WindowUpMs = 20000;
// How long a role may take to wind down and exit once told to: far beyond
// what it needs, since a loaded machine stretches a sanitizer build's exit.
constexpr int ExitMs = 30000;
// Where the header's close button sits, from the window's top right.
constexpr int CloseFromRightPx = 20;
constexpr int CloseFromTopPx = 18;

const QString PanelTitle = QStringLiteral("Kolvo Agent");

QProcessEnvironment onDisplay()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), uiDisplay());
    return env;
}

bool clickAt(const QPoint &where)
{
    Display *d = XOpenDisplay(uiDisplay().toLocal8Bit().constData());
    if (!d)
        return false;
    XTestFakeMotionEvent(d, -1, where.x(), where.y(), CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

bool cleanExit(RoleProcess &p)
{
    const QString err = p.standardError();
    return p.exitCode() == 0 && !p.crashed() && !err.contains(QLatin1String("QThread: Destroyed"))
           && !err.contains(QLatin1String("Sanitizer")) && !err.contains(QLatin1String("runtime error"));
}

class PanelProcess : public ServiceFixture
{
protected:
    void SetUp() override
    {
        // Orphans of a killed service become this process's children.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_TRUE(fTray.start());
        // The stored access password is written with the store key.
        ASSERT_TRUE(registerStoreKey());
    }
    void TearDown() override
    {
        ServiceFixture::TearDown();
        fFake.stop();
    }
    // The panel shows the stored access password, and the service registers
    // at the fake ID server.
    void adjustSettings(THostOpt &aOpt) override
    {
        aOpt.fSecurity.setAgentPwd(Password);
        IdSettings id;
        id.entryPort = fFake.listenControl();
        applyIdSettings(aOpt, id);
    }
    // The service's own status record, through its settings server.
    std::unique_ptr<THostSessionManager> status()
    {
        auto record = std::make_unique<THostSessionManager>();
        SettingsPeer peer(TRelixSettingsClient::findHostIpc());
        TMyMessage reply;
        if (peer.request(TSettingsIpc::GetStatus, TSettingsIpc::GetStatus, reply))
            record->unSerialize(reply.data);
        return record;
    }
    FoundWindow waitForPanel()
    {
        FoundWindow w;
        waitFor([&] { return (w = findWindowByTitle(PanelTitle)).id != 0; }, WindowUpMs);
        return w;
    }
    qint64 panelPid()
    {
        for (const ChildProcess &c : childProcesses(fService.pid()))
            if (c.arguments.contains(QStringLiteral("-tray")))
                return c.pid;
        return 0;
    }

    TrayHost fTray;
    ProcessReaper fReaper;
    kolvo::idserver::FakeIdServer fFake;
};

} // namespace

TEST_F(PanelProcess, LaunchedByTheServiceAndItsCloseButtonEndsBoth)
{
    const quint16 viewerPort = fFake.listenViewer();
    ASSERT_NE(viewerPort, 0);
    startService(onDisplay());
    fEnv.applyToThisProcess();
    const FoundWindow window = waitForPanel();
    ASSERT_NE(window.id, 0u) << serviceStderr().toStdString();
    fReaper.add(panelPid());
    ASSERT_TRUE(fFake.waitForRegistrations(1, 10000)) << serviceStderr().toStdString();
    // One Viewer directly, one through the ID server's relay: a row each.
    const kolvo::viewer::Session direct = logonOk();
    const kolvo::viewer::LogonResult relayed =
        kolvo::viewer::Viewer(QStringLiteral("127.0.0.1"), viewerPort).logon(kolvo::viewer::Viewer::newSessionId(), Password);
    ASSERT_TRUE(relayed.ok()) << relayed.error.toStdString();
    const auto record = status();
    EXPECT_TRUE(record->fConnected);
    EXPECT_EQ(record->fAgentPwd, Password);
    EXPECT_EQ(record->liveSessionCount(), 2);
    // A picture of the real thing once the panel's next status poll is in:
    // the ID, the password, the green tick with "Ready for connection", the
    // rows "(127.0.0.1)" and "(Relix)", and the tray icon.
    QThread::msleep(4000);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotDir()
                                                                      + QStringLiteral("/panel-process.png")));

    const FoundWindow now = findWindowByTitle(PanelTitle);
    ASSERT_TRUE(clickAt(QPoint(now.area.right() - CloseFromRightPx, now.area.top() + CloseFromTopPx)));
    QElapsedTimer quit;
    quit.start();
    ASSERT_TRUE(fService.waitForExit(ExitMs));
    EXPECT_GE(quit.elapsed(), 1000);
    EXPECT_TRUE(cleanExit(fService)) << serviceStderr().toStdString();
}

TEST_F(PanelProcess, EndsItselfOnceTheServiceIsKilled)
{
    startService(onDisplay());
    ASSERT_NE(waitForPanel().id, 0u) << serviceStderr().toStdString();
    const qint64 panel = panelPid();
    ASSERT_NE(panel, 0);
    fReaper.add(panel);
    fService.kill();
    ASSERT_TRUE(fService.waitForExit(5000));
    EXPECT_TRUE(waitFor([&] { return !processAlive(panel); }, 30000));
}

TEST_F(PanelProcess, QuitMessageEndsAShownPanelCleanly)
{
    fEnv.applyToThisProcess();
    // A live service marker keeps the panel from quitting on its own.
    TAppInstanceThread marker(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent, 70511);
    marker.start();
    RoleProcess panel;
    QProcessEnvironment env = fEnv.environment();
    env.insert(onDisplay());
    ASSERT_TRUE(panel.start({QStringLiteral("-tray"), QStringLiteral("-ipc"), QStringLiteral("91")}, env));
    ASSERT_NE(waitForPanel().id, 0u) << panel.standardError().toStdString();
    {
        // A channel that stays up has met a listening panel.
        std::unique_ptr<TrayLink> link;
        ASSERT_TRUE(waitFor(
            [&] {
                if (!link || link->fManager.getActiveChannelCount() == 0)
                    link = std::make_unique<TrayLink>(TAppInstanceThread::processEndpointName(QStringLiteral("91")));
                QThread::msleep(500);
                return link->fManager.getActiveChannelCount() == 1;
            },
            10000));
        TMyMessage quit;
        quit.code = TTrayLink::Quit;
        link->fManager.sendMsg(&quit);
        EXPECT_TRUE(panel.waitForExit(ExitMs));
    }
    EXPECT_TRUE(cleanExit(panel)) << panel.standardError().toStdString();
    marker.requestInterruption();
    marker.wait();
}
