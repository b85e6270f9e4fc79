// The agent panel in this process on the private display: content, tray
// icon, the tray link it speaks, and its window behaviour.

#include "../settings_ipc/settings_peer.h"
#include "panel_test_env.h"
#include "test_env.h"

#include "common/app_instance_thread.h"
#include "common/common_utils.h"
#include "host/records/host_session_manager.h"
#include "host/records/tray_link_codes.h"
#include "relix/relix_settings_codes.h"
#include "ui/host_tray_module.h"
#include "ui/notification_panel.h"
#include "ui/ui_notification_panel.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

// X11 last: its macros clash with Qt's names.
#include "x11_client.h"
#include <X11/extensions/XTest.h>

using namespace kolvo::test;

namespace {

// Upper bound in milliseconds for each pumpUntil in this file; ten seconds keeps the panel's
// timers and the display server from failing a check only because they are slow.
constexpr int UiWaitMs = 10000;

// The bytes of a status reply as the settings server sends them.
QByteArray statusReply(THostSessionManager &status)
{
    // The record is serialized into the message payload first, and then the whole message is
    // serialized with its GetStatus code. Tests pass these bytes straight to the panel's handler,
    // so no settings server has to run.
    TMyMessage msg;
    msg.code = TSettingsIpc::GetStatus;
    status.serialize(msg.data);
    QByteArray bytes;
    msg.serialize(bytes);
    return bytes;
}

// A status with one direct session holding two modes and one relayed session. Tests that need a
// filled panel share it and then change it in place.
struct StatusWithSessions
{
    THostSessionManager record;
    // Kept after they are added so a test can change the sessions later, for example clearing the
    // modes before clearSessions empties the record.
    THostSession *direct = nullptr;
    THostSession *relayed = nullptr;
    // The two modes live in this struct, so they last as long as the record that lists them.
    THostSessionMode screen;
    THostSessionMode other;

    StatusWithSessions()
    {
        // Nine digits, which the panel shows as "123-456-789".
        record.fRelixSettings.fRelixId = QStringLiteral("123456789");
        // Enabled and connected together give the green tick and "Ready for connection".
        record.fEnabled = true;
        record.fConnected = true;
        record.fAgentPwd = QStringLiteral("pw-1");
        direct = new THostSession;
        direct->fId = QStringLiteral("{direct}");
        direct->fIsDirectConnection = true;
        direct->fIp = QStringLiteral("127.0.0.1");
        direct->fPeerVersion.fDeviceName = QStringLiteral("desk");
        // The panel shows kind 1 as "Remote desktop". Kind 7 only gives the session a second mode
        // that the list must skip.
        screen.fMode = 1;
        other.fMode = 7;
        direct->addSessionMode(screen);
        direct->addSessionMode(other);
        // fIsDirectConnection is left unset, so this row reads "laptop (Relix)" instead of an
        // address.
        relayed = new THostSession;
        relayed->fId = QStringLiteral("{relayed}");
        relayed->fPeerVersion.fDeviceName = QStringLiteral("laptop");
        // The tests expect the rows in the order the sessions are added: desk first, laptop
        // second.
        record.addSession(*direct);
        record.addSession(*relayed);
    }
    // Checked first because a test that empties the record clears direct's modes itself before
    // clearSessions.
    ~StatusWithSessions()
    {
        // The modes are this record's members, not the session's.
        if (record.fSessions.contains(direct))
            direct->clearModes();
    }
};

// Rows of a screen picture of area with no pixel but black: what a
// see-through window shows where nothing was painted.
int blackRows(const QRect &area)
{
    // Window 0 grabs the screen itself, so whatever covers the area is captured, including what
    // shows through a see-through window.
    const QImage picture =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    int rows = 0;
    for (int y = 0; y < picture.height(); ++y) {
        bool black = true;
        // The alpha byte is masked off, so only the colour counts. The scan stops at the first
        // pixel that is not black. For example, a 10-row area whose last 3 rows were never painted
        // gives 3.
        for (int x = 0; x < picture.width() && black; ++x)
            black = (picture.pixel(x, y) & 0xFFFFFF) == 0;
        rows += black ? 1 : 0;
    }
    return rows;
}

// Each test gets an isolated environment, a TrayPeer listening on an endpoint, and a TrayLink
// connected to it. The panel is built on that link's manager, so every tray message the panel
// sends arrives at fPeer.
class Panel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fEnv.applyToThisProcess();
        // The endpoint name comes from processEndpointName, the same function the module test uses
        // for its own id, so the peer and the link agree on it.
        const QString endpoint = TAppInstanceThread::processEndpointName(QStringLiteral("77"));
        ASSERT_TRUE(fPeer.listen(endpoint));
        fLink = std::make_unique<TrayLink>(endpoint);
        // Waits until exactly one channel is active, so the link is connected before any panel can
        // send on it.
        ASSERT_TRUE(pumpUntil([&] { return fPeer.fManager.getActiveChannelCount() == 1; }, UiWaitMs));
    }
    void TearDown() override
    {
        // fPanel is null if the panel already deleted itself, and deleting null does nothing. The
        // panel goes before the link because it was built on the link's manager.
        delete fPanel.data();
        fLink.reset();
    }
    // Tests call this themselves instead of SetUp doing it, so PanelWithTray can start its tray
    // host first and a test can rebuild the panel for each case.
    void createPanel()
    {
        fPanel = new TNotificationPanel(fLink->fManager);
        fPanel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fPanel.data()));
        QTest::qWait(700); // the first mask and size settle
    }
    // Valid only after createPanel; a test that deleted the panel must create it again before
    // calling this.
    Ui_TNotificationPanel &form() { return *fPanel->ui; }
    void feed(THostSessionManager &status)
    {
        // Calls the reply handler directly, bypassing the channel. The 200 ms wait lets the
        // panel's queued updates run before the test reads the widgets.
        fPanel->processXmlMsgIpcClientUI(TSettingsIpc::GetStatus, statusReply(status));
        QTest::qWait(200);
    }
    bool received(int code, const QString &text)
    {
        // True once any received message matches both the code and the text; earlier or repeated
        // messages do not matter.
        return pumpUntil(
            [&] {
                for (const auto &r : fPeer.received())
                    if (r.first == code && r.second == text)
                        return true;
                return false;
            },
            UiWaitMs);
    }

    IsolatedEnv fEnv;
    TrayPeer fPeer;
    std::unique_ptr<TrayLink> fLink;
    // A QPointer so tests can see the panel delete itself after it is closed or asked to quit.
    QPointer<TNotificationPanel> fPanel;
};

class PanelWithTray : public Panel
{
protected:
    // The tray host starts before the link and the panel, so a system tray already exists when the
    // panel looks for one.
    void SetUp() override
    {
        ASSERT_TRUE(fTray.start());
        Panel::SetUp();
    }
    TrayHost fTray;
};

} // namespace

// Before any status arrives, the labels show dashes and copying the id copies the dash itself.
TEST_F(Panel, BeforeTheFirstStatus)
{
    createPanel();
    EXPECT_EQ(fPanel->windowTitle(), QStringLiteral("Kolvo Agent"));
    EXPECT_EQ(form().lbRelix->text(), QStringLiteral("-"));
    EXPECT_EQ(form().lbPassword->text(), QStringLiteral("-"));
    EXPECT_TRUE(form().lbStatusText->text().isEmpty());
    EXPECT_EQ(form().lbStatuIcon->property("image").toString(), QStringLiteral(":/images/tick-dark.svg"));
    EXPECT_TRUE(form().twSessions->isHidden());
    QTest::mouseClick(form().sbCopyId, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("-"));
    // No tray host: the settings button carries the tray menu.
    ASSERT_NE(fPanel->fTrayMenu, nullptr);
    EXPECT_EQ(form().toolButton->menu(), fPanel->fTrayMenu);
}

TEST_F(Panel, StatusFillsTheRowsAndTheCloseButtonsSpeak)
{
    createPanel();
    StatusWithSessions s;
    feed(s.record);
    EXPECT_EQ(form().lbRelix->text(), QStringLiteral("123-456-789"));
    EXPECT_EQ(form().lbPassword->text(), QStringLiteral("pw-1"));
    EXPECT_EQ(form().lbStatusText->text(), QStringLiteral("Ready for connection"));
    EXPECT_EQ(form().lbStatuIcon->property("image").toString(), QStringLiteral(":/images/tick-green.svg"));
    QTreeWidget *list = form().twSessions;
    ASSERT_TRUE(pumpUntil([&] { return list->topLevelItemCount() == 2; }, UiWaitMs));
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("desk (127.0.0.1)"));
    EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("laptop (Relix)"));
    // Only the mode of kind 1 is listed.
    ASSERT_EQ(list->topLevelItem(0)->childCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->child(0)->text(0), QStringLiteral("Remote desktop"));

    QTest::mouseClick(form().sbCopyId, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("123-456-789"));
    QTest::mouseClick(form().sbCopyPwd, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("pw-1"));

    // An identical status rebuilds nothing.
    const int builds = fPanel->fListBuilds;
    // The widget in column 1 of the first row is captured to show that an identical status keeps
    // the very same widget.
    QWidget *widget = list->itemWidget(list->topLevelItem(0), 1);
    feed(s.record);
    QTest::qWait(200);
    EXPECT_EQ(fPanel->fListBuilds, builds);
    EXPECT_EQ(list->itemWidget(list->topLevelItem(0), 1), widget);

    // The session's close button sits inside its row widget. Its message carries the session's
    // fId.
    auto *sessionClose = widget->findChild<QToolButton *>();
    ASSERT_NE(sessionClose, nullptr);
    QTest::mouseClick(sessionClose, Qt::LeftButton);
    EXPECT_TRUE(received(TTrayLink::DeleteSession, QStringLiteral("{direct}")));
    EXPECT_FALSE(sessionClose->isEnabled());
    // For a mode row, the column-1 widget is the button itself. Its message carries the mode's
    // fId, not the session's.
    auto *modeClose = qobject_cast<QToolButton *>(list->itemWidget(list->topLevelItem(0)->child(0), 1));
    ASSERT_NE(modeClose, nullptr);
    QTest::mouseClick(modeClose, Qt::LeftButton);
    EXPECT_TRUE(received(TTrayLink::CloseSessionMode, s.screen.fId));
    EXPECT_FALSE(modeClose->isEnabled());

    // Without sessions the list goes.
    s.direct->clearModes();
    s.record.clearSessions();
    s.record.fConnected = false;
    // Disconnected but connecting selects the yellow tick.
    s.record.fConnecting = true;
    feed(s.record);
    EXPECT_TRUE(pumpUntil([&] { return list->isHidden(); }, UiWaitMs));
    EXPECT_EQ(form().lbStatuIcon->property("image").toString(), QStringLiteral(":/images/tick-yellow.svg"));
}

// With a tray available, the menu has these four actions in this order and the settings button
// carries none.
TEST_F(PanelWithTray, TrayIconAndMenu)
{
    createPanel();
    ASSERT_NE(fPanel->fTrayIcon, nullptr);
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_TRUE(fPanel->fTrayIcon->isVisible());
    EXPECT_EQ(fPanel->fTrayIcon->toolTip(), QStringLiteral("Kolvo Host"));
    QStringList texts;
    for (QAction *a : fPanel->fTrayMenu->actions())
        texts << a->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Settings..."), QStringLiteral("System access..."),
                                  QStringLiteral("About Kolvo Host..."), QStringLiteral("Quit")}));
    EXPECT_EQ(form().toolButton->menu(), nullptr);
}

TEST_F(Panel, CloseButtonAsksToQuitAndTheWindowGoes)
{
    createPanel();
    QTest::mouseClick(form().sbClose, Qt::LeftButton);
    // Quit is sent with empty text, and the panel then deletes itself, which nulls the QPointer.
    EXPECT_TRUE(received(TTrayLink::Quit, QString()));
    EXPECT_TRUE(pumpUntil([&] { return fPanel.isNull(); }, UiWaitMs));
}

TEST_F(Panel, ClosingRightAfterAChangedStatusIsClean)
{
    createPanel();
    StatusWithSessions s;
    // The status changes the panel's content, and the close comes only 20 ms later, before the
    // panel's deferred work has run.
    fPanel->processXmlMsgIpcClientUI(TSettingsIpc::GetStatus, statusReply(s.record));
    QTest::qWait(20);
    fPanel->close();
    EXPECT_TRUE(pumpUntil([&] { return fPanel.isNull(); }, UiWaitMs));
    QTest::qWait(300); // the one-shots of the panel that is gone come due
}

TEST_F(Panel, SnapsToTheRightEdgeWithinFourteenPixelsThenToTheBottom)
{
    createPanel();
    const QRect avail = fPanel->screen()->availableGeometry();
    // Gaps between the dragged frame's edges and the available area's.
    struct Case
    {
        int right;
        int bottom;
        bool snapsRight;
        bool snapsBottom;
    };
    // Right snapping works within 14 pixels on either side of the edge, and 15 pixels is too far.
    // Bottom snapping needs the right edge to snap as well, so {15, 14} snaps on neither side.
    const Case cases[] = {
        {14, 300, true, false}, {15, 300, false, false}, {-14, 300, true, false},
        {14, 14, true, true},   {14, 15, true, false},   {15, 14, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.right << " " << c.bottom);
        // Every case starts from the same place, so each drag is measured from a known frame.
        fPanel->move(100, 100);
        ASSERT_TRUE(pumpUntil([&] { return fPanel->pos() == QPoint(100, 100); }, UiWaitMs));
        QWidget *header = form().pnHeader;
        const QPoint grab(30, 5);
        QTest::mousePress(header, Qt::LeftButton, Qt::NoModifier, grab);
        const QRect frame = fPanel->frameGeometry();
        // This is the drag that leaves the frame's right edge c.right pixels left of the available
        // area's. For example, with avail.right 1279, frame.right 400 and a gap of 14, step.x is
        // 865 and the frame ends at 1265.
        const QPoint step(avail.right() - c.right - frame.right(), avail.bottom() - c.bottom - frame.bottom());
        const QPoint global = header->mapToGlobal(grab) + step;
        // The move is sent to the header with the left button held, matching the press that
        // started the drag.
        QMouseEvent move(QEvent::MouseMove, header->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(header, &move);
        QTest::mouseRelease(header, Qt::LeftButton, Qt::NoModifier, header->mapFromGlobal(global));
        // A snapped frame ends one pixel short of the available area.
        const QPoint expect(c.snapsRight ? avail.right() - frame.width() : frame.x() + step.x(),
                            c.snapsBottom ? avail.bottom() - frame.height() : frame.y() + step.y());
        EXPECT_TRUE(pumpUntil([&] { return fPanel->pos() == expect; }, UiWaitMs))
            << fPanel->pos().x() << "," << fPanel->pos().y();
    }
}

TEST_F(Panel, MinimiseAndRestorePositions)
{
    createPanel();
    fPanel->move(200, 150);
    ASSERT_TRUE(pumpUntil([&] { return fPanel->pos() == QPoint(200, 150); }, UiWaitMs));
    const QRect avail = fPanel->screen()->availableGeometry();
    // Read before the click, while the full layout is still shown. The tab then keeps this height
    // on screen.
    const int tabY = form().pnMinimizeLabel->y();
    QTest::mouseClick(form().lbMinimizeLabel, Qt::LeftButton);
    // A second click mid-slide is ignored.
    QTest::qWait(100);
    QTest::mouseClick(form().lbMinimizeLabel, Qt::LeftButton);
    // Both conditions are needed: the panel counts as tabbed before its slide has ended.
    ASSERT_TRUE(pumpUntil([&] { return fPanel->isTabbed() && !fPanel->isSliding(); }, UiWaitMs));
    // Unlike a snapped panel, the tab's frame ends right on the available area's last column.
    ASSERT_TRUE(pumpUntil([&] { return fPanel->isVisible() && fPanel->frameGeometry().right() == avail.right(); },
                          UiWaitMs))
        << fPanel->frameGeometry().right();
    EXPECT_EQ(fPanel->y(), 150 + tabY);
    EXPECT_EQ(fPanel->size(), form().pnMinimizeLabel->size());
    EXPECT_TRUE(fPanel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form().lbMinimizeLabel->property("image").toString(), fPanel->fLogoPath);

    // Hovering the tab shows the arrow, leaving it the logo again.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(form().lbMinimizeLabel, &enter);
    EXPECT_TRUE(pumpUntil([&] {
        return form().lbMinimizeLabel->property("image").toString() == TNotificationPanel::HoverTabPath;
    }, UiWaitMs));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(form().lbMinimizeLabel, &leave);
    EXPECT_TRUE(pumpUntil([&] {
        return form().lbMinimizeLabel->property("image").toString() == fPanel->fLogoPath;
    }, UiWaitMs));

    QTest::mouseClick(form().lbMinimizeLabel, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !fPanel->isTabbed() && !fPanel->isSliding(); }, UiWaitMs));
    // Restoring returns to the position the panel had before it was minimised, not to where the
    // tab was.
    EXPECT_TRUE(pumpUntil([&] { return fPanel->pos() == QPoint(200, 150); }, UiWaitMs)) << fPanel->pos().x();
    EXPECT_FALSE(fPanel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form().lbMinimizeLabel->property("image").toString(), TNotificationPanel::ShownTabPath);
}

TEST_F(Panel, ARightPressOnTheHeaderStartsNoDrag)
{
    createPanel();
    fPanel->move(100, 100);
    ASSERT_TRUE(pumpUntil([&] { return fPanel->pos() == QPoint(100, 100); }, UiWaitMs));
    QWidget *header = form().pnHeader;
    // A right press followed by a move with the left button in its state must still leave the
    // window in place, so only a left press starts a drag.
    QTest::mousePress(header, Qt::RightButton, Qt::NoModifier, QPoint(30, 5));
    const QPoint global = header->mapToGlobal(QPoint(130, 105));
    QMouseEvent move(QEvent::MouseMove, header->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(header, &move);
    QTest::mouseRelease(header, Qt::RightButton, Qt::NoModifier, QPoint(30, 5));
    QTest::qWait(200);
    EXPECT_EQ(fPanel->pos(), QPoint(100, 100));
    EXPECT_FALSE(fPanel->fDragging);
}

TEST_F(Panel, DeletedWhileMinimised)
{
    createPanel();
    // The panel is deleted while tabbed, when the tab's spacers are no longer in the layout.
    QTest::mouseClick(form().lbMinimizeLabel, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return fPanel->isTabbed() && !fPanel->isSliding(); }, UiWaitMs));
    // The tab's spacers, out of the layout now, are freed exactly once.
    delete fPanel.data();
    EXPECT_TRUE(fPanel.isNull());
}

TEST_F(Panel, AClickOutsideTheMaskReachesTheWindowBelow)
{
    X11Client below(uiDisplay().toStdString());
    // A window covering the whole screen that listens for button presses. It is shown before the
    // panel, so the panel stacks above it.
    ASSERT_TRUE(below.showWindow(QRect(0, 0, UiScreenWidth, UiScreenHeight), 0x336699, ButtonPressMask));
    createPanel();
    fPanel->move(300, 200);
    ASSERT_TRUE(pumpUntil([&] { return fPanel->pos() == QPoint(300, 200); }, UiWaitMs));
    QTest::qWait(700);
    // Top left of the window: the spacer cell above the tab, masked away.
    const QPoint outside = fPanel->mapToGlobal(QPoint(2, 2));
    Display *d = below.display();
    below.clearEvents();
    // XTest moves the real pointer and clicks button 1. Screen -1 means the pointer's current
    // screen. Only a click that passes through the masked area reaches the window below.
    XTestFakeMotionEvent(d, -1, outside.x(), outside.y(), CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    EXPECT_TRUE(below.waitForEvent([](const XEvent &e) { return e.type == ButtonPress; }, UiWaitMs));
}

TEST(PanelModule, TitleFromTheTrayLinkAndTheModuleTakesThePanelAlong)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    // The module is given its id before init, so the TrayLink below can find its endpoint by the
    // same name.
    auto module = std::make_unique<THostTrayModule>();
    module->fIpcId = QStringLiteral("93");
    module->init();
    // Held as a QPointer so the test can see the panel deleted together with the module.
    QPointer<QWidget> panel = module->fPanel;
    ASSERT_FALSE(panel.isNull());
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Kolvo Agent"));
    TrayLink link(TAppInstanceThread::processEndpointName(QStringLiteral("93")));
    TMyMessage title;
    title.code = TTrayLink::Title;
    title.string_param = QStringLiteral("Agent of the test");
    link.fManager.sendMsg(&title);
    // panel is checked first because the panel could be gone before its title changes.
    EXPECT_TRUE(pumpUntil([&] { return panel && panel->windowTitle() == title.string_param; }, UiWaitMs));
    // Still shown when the module goes (quit message or the watch thread's
    // rule): the panel and its settings channel go first.
    module.reset();
    EXPECT_TRUE(panel.isNull());
}

// The panel keeps the sizes its rows ask for while they fit its screen;
// past that the list scrolls and elides its texts, so that the whole panel
// stays on the screen. Its content box has no unpainted row in any state.
TEST_F(Panel, StaysOnTheScreenWhateverTheSessions)
{
    // Each case sets how many sessions there are, how long the device names are, where the panel
    // starts, and whether the list should scroll and elide.
    struct Case
    {
        const char *name;
        int sessions;
        int nameLength;
        bool inTheCorner; // snapped to the bottom-right corner first
        bool scrolls;
        bool elides;
    };
    const Case cases[] = {
        {"no sessions", 0, 0, false, false, false},
        {"a few sessions", 3, 0, false, false, false},
        {"a 400-character device name", 1, 400, false, false, true},
        {"45 sessions", 45, 0, false, true, false},
        {"45 sessions and a long name", 45, 400, false, true, true},
        {"a few sessions in the corner", 3, 0, true, false, false},
        {"45 sessions in the corner", 45, 0, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh panel for each case, so the size and rows of the previous case do not carry
        // over; on the first pass fPanel is still null.
        delete fPanel.data();
        createPanel();
        const QRect avail = fPanel->screen()->availableGeometry();
        if (c.inTheCorner) {
            // Moved so the panel fills the bottom-right corner of the available area before the
            // status grows it.
            const QPoint corner(avail.right() - fPanel->width(), avail.bottom() - fPanel->height());
            fPanel->move(corner);
            ASSERT_TRUE(pumpUntil([&] { return fPanel->pos() == corner; }, UiWaitMs));
        }
        // The record has the case's number of sessions and length of device name.
        ManySessions s(c.sessions, c.nameLength);
        feed(s.record);
        TNotificationTreeWidget *list = form().twSessions;
        ASSERT_TRUE(pumpUntil([&] { return list->topLevelItemCount() == c.sessions; }, UiWaitMs));
        QTest::qWait(400); // the list's and the panel's one-shots

        EXPECT_TRUE(avail.contains(fPanel->frameGeometry()))
            << fPanel->x() << "," << fPanel->y() << " " << fPanel->width() << "x" << fPanel->height();
        // The status strip and the settings button must stay visible, inside the available area,
        // and inside the window mask, where a click lands on them.
        for (QWidget *w : {static_cast<QWidget *>(form().pnStatus), static_cast<QWidget *>(form().toolButton)}) {
            EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
            const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
            EXPECT_TRUE(avail.contains(global)) << w->objectName().toStdString();
            EXPECT_TRUE(fPanel->mask().contains(fPanel->mapFromGlobal(global.center())))
                << w->objectName().toStdString();
        }
        // Inside the content box's border.
        const QRect content(form().pnContent->mapToGlobal(QPoint(1, 1)), form().pnContent->size() - QSize(2, 2));
        // A single unpainted row inside the border fails the case.
        EXPECT_EQ(blackRows(content), 0);
        if (c.sessions == 0)
            continue;

        const int rowHeight = list->visualItemRect(list->topLevelItem(0)).height();
        // Every row is counted at the height of the first, plus 2 pixels; for example, 6 rows of
        // 20 px give 122.
        const int natural = list->totalItemCount() * rowHeight + 2;
        EXPECT_EQ(list->verticalScrollBar()->isVisible(), c.scrolls);
        // The list is shorter than its natural height exactly when it scrolls, and at that height
        // when it does not.
        EXPECT_EQ(list->height() < natural, c.scrolls) << list->height() << " of " << natural;
        if (!c.scrolls) {
            EXPECT_EQ(list->height(), natural);
        }
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
        // Both columns fit the viewport, which is why no horizontal bar appears even for a
        // 400-character name.
        EXPECT_LE(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());
        EXPECT_EQ(list->textElideMode(), Qt::ElideRight);
        int cut = 0;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QTreeWidgetItem *item = list->topLevelItem(i);
            // A row is cut when its whole text is wider than column 0. A cut row carries its full
            // text as a tooltip, and a whole row has none.
            const bool whole = list->wholeTextWidth(item) <= list->columnWidth(0);
            cut += whole ? 0 : 1;
            EXPECT_EQ(item->toolTip(0), whole ? QString() : item->text(0)) << i;
            // Every row and its close button can be scrolled to.
            list->scrollToItem(item);
            QTest::qWait(5);
            EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(item))) << i;
            QWidget *button = list->itemWidget(item, 1);
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->isVisible()) << i;
            EXPECT_TRUE(list->viewport()->rect().contains(QRect(button->mapTo(list->viewport(), QPoint(0, 0)),
                                                               button->size())))
                << i;
        }
        // In the eliding cases exactly one row is cut.
        EXPECT_EQ(cut, c.elides ? 1 : 0);
    }
}

// Sessions that arrive while the panel is minimised are fitted once it is
// restored, where it then is.
TEST_F(Panel, SessionsThatArriveWhileMinimisedFitWhenRestored)
{
    createPanel();
    const QRect avail = fPanel->screen()->availableGeometry();
    // The panel sits low on the screen, so if the list grew in place once the panel is restored,
    // it would run past the bottom edge.
    const QPoint low(avail.center().x(), avail.bottom() - fPanel->height());
    fPanel->move(low);
    ASSERT_TRUE(pumpUntil([&] { return fPanel->pos() == low; }, UiWaitMs));
    QTest::mouseClick(form().lbMinimizeLabel, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return fPanel->isTabbed() && !fPanel->isSliding(); }, UiWaitMs));
    const QRect tab = fPanel->frameGeometry();

    ManySessions s(45, 400);
    feed(s.record);
    TNotificationTreeWidget *list = form().twSessions;
    ASSERT_TRUE(pumpUntil([&] { return list->topLevelItemCount() == 45; }, UiWaitMs));
    QTest::qWait(400);
    // While minimised, new rows change neither the tab's place nor its size.
    EXPECT_EQ(fPanel->frameGeometry(), tab) << "the tab keeps its place and size";

    QTest::mouseClick(form().lbMinimizeLabel, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !fPanel->isTabbed() && !fPanel->isSliding(); }, UiWaitMs));
    QTest::qWait(400);
    // Restoring fits the list to the space where the panel now is, so the whole frame stays on
    // screen.
    EXPECT_TRUE(avail.contains(fPanel->frameGeometry()))
        << fPanel->x() << "," << fPanel->y() << " " << fPanel->width() << "x" << fPanel->height();
    EXPECT_TRUE(list->verticalScrollBar()->isVisible());
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    // The first row's tooltip holds its full text, which shows it was elided when the list was
    // fitted.
    EXPECT_EQ(list->topLevelItem(0)->toolTip(0), list->topLevelItem(0)->text(0));
    const QRect settings(form().toolButton->mapToGlobal(QPoint(0, 0)), form().toolButton->size());
    EXPECT_TRUE(avail.contains(settings));
}
