// Pictures of the panel for a person to look at: one PNG per state, written
// to build/<flavour>/screenshots (or $KOLVO_SCREENSHOT_DIR), overwritten on
// every run. scripts/screenshots.sh runs only these tests.

#include "../settings_ipc/settings_peer.h"
#include "panel_test_env.h"
#include "screenshot.h"
#include "test_env.h"

#include "common/app_instance_thread.h"
#include "relix/relix_settings_codes.h"
#include "ui/notification_panel.h"
#include "ui/ui_notification_panel.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace kolvo::test;

namespace {

// Upper bound, in milliseconds, for each pumpUntil wait.
constexpr int UiWaitMs = 10000;

} // namespace

// With a tray running and the panel linked to a test peer, feeds a two-session status, then takes
// pictures of the panel shown, minimised to its tab, and with the tab hovered.
TEST(PanelScreenshots, ShownMinimisedAndHovered)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    ASSERT_TRUE(registerStoreKey());
    TrayHost tray;
    ASSERT_TRUE(tray.start());
    TrayPeer peer;
    const QString endpoint = TAppInstanceThread::processEndpointName(QStringLiteral("88"));
    // The peer must be listening before TrayLink connects in its constructor.
    ASSERT_TRUE(peer.listen(endpoint));
    TrayLink link(endpoint);

    // The QPointer turns null if the panel is deleted elsewhere; the test deletes it itself at the
    // end.
    QPointer<TNotificationPanel> panel = new TNotificationPanel(link.fManager);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.data()));

    THostSessionManager status;
    status.fRelixSettings.fRelixId = QStringLiteral("123456789012");
    status.fEnabled = true;
    status.fConnected = true;
    status.fAgentPwd = QStringLiteral("x7Kp2mQ9");
    auto *session = new THostSession;
    session->fId = QStringLiteral("{s1}");
    session->fIsDirectConnection = true;
    session->fIp = QStringLiteral("127.0.0.1");
    session->fPeerVersion.fDeviceName = QStringLiteral("office-pc");
    THostSessionMode screen;
    screen.fMode = 1;
    session->addSessionMode(screen);
    // The second session has no IP, no mode and is not direct, so the two rows differ.
    auto *relayed = new THostSession;
    relayed->fId = QStringLiteral("{s2}");
    relayed->fPeerVersion.fDeviceName = QStringLiteral("laptop");
    status.addSession(*session);
    status.addSession(*relayed);
    TMyMessage reply;
    reply.code = TSettingsIpc::GetStatus;
    status.serialize(reply.data);
    // The modes are cleared only after serialize, so the message still carries the screen mode.
    session->clearModes();
    QByteArray bytes;
    reply.serialize(bytes);
    // Delivers the serialized reply straight to the panel's message handler, so no service has to
    // run.
    panel->processXmlMsgIpcClientUI(TSettingsIpc::GetStatus, bytes);
    QTest::qWait(800);
    EXPECT_TRUE(takeScreenshot(panel, QStringLiteral("panel-shown")));

    QTest::mouseClick(panel->ui->lbMinimizeLabel, Qt::LeftButton);
    // Waits for the tab state and for the slide to finish, so the picture shows the final
    // position.
    ASSERT_TRUE(pumpUntil([&] { return panel->isTabbed() && !panel->isSliding(); }, UiWaitMs));
    QTest::qWait(300);
    EXPECT_TRUE(takeScreenshot(panel, QStringLiteral("panel-minimised")));

    // An Enter event sent directly, instead of moving the pointer, with the wait keyed on the
    // label's image property switching to the hover path.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(panel->ui->lbMinimizeLabel, &enter);
    ASSERT_TRUE(pumpUntil(
        [&] { return panel->ui->lbMinimizeLabel->property("image").toString() == TNotificationPanel::HoverTabPath; },
        UiWaitMs));
    QTest::qWait(400);
    EXPECT_TRUE(takeScreenshot(panel, QStringLiteral("panel-minimised-hovered")));
    delete panel.data();
}

// What the panel does with more than its screen can hold: a device name of
// 400 characters, and 45 sessions (with that name among them), each on the
// whole screen so that its edges show; the list scrolled to its end shows
// that the last rows are there too.
TEST(PanelScreenshots, LongNameAndManySessions)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    ASSERT_TRUE(registerStoreKey());
    // No TrayHost here: these pictures need only the panel and its link.
    TrayPeer peer;
    const QString endpoint = TAppInstanceThread::processEndpointName(QStringLiteral("89"));
    ASSERT_TRUE(peer.listen(endpoint));
    TrayLink link(endpoint);

    struct Shot
    {
        const char *name;
        int sessions;
        bool scrolledToTheEnd;
    };
    const Shot shots[] = {
        {"panel-long-name", 2, false},
        {"panel-45-sessions", 45, false},
        {"panel-45-sessions-scrolled", 45, true},
    };
    // A fresh panel per shot, so each list starts empty and gets exactly shot.sessions rows.
    for (const Shot &shot : shots) {
        SCOPED_TRACE(shot.name);
        QPointer<TNotificationPanel> panel = new TNotificationPanel(link.fManager);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.data()));
        QTest::qWait(700);
        // A name length of 400 in every shot; only session 0 takes it, so the two-session shot
        // shows one long and one short name.
        ManySessions s(shot.sessions, 400);
        TMyMessage reply;
        reply.code = TSettingsIpc::GetStatus;
        s.record.serialize(reply.data);
        QByteArray bytes;
        reply.serialize(bytes);
        panel->processXmlMsgIpcClientUI(TSettingsIpc::GetStatus, bytes);
        // Waits until there is one top-level row per session before taking the picture.
        ASSERT_TRUE(pumpUntil([&] { return panel->ui->twSessions->topLevelItemCount() == shot.sessions; }, UiWaitMs));
        QTest::qWait(500);
        if (shot.scrolledToTheEnd)
            panel->ui->twSessions->scrollToBottom();
        EXPECT_TRUE(takeScreenPicture(QString::fromLatin1(shot.name)));
        delete panel.data();
    }
}
