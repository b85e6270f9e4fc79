// The permissions guide in this process, with the platform layer's seam
// forcing "denied": its indicators follow the answers on their own, its
// buttons ask for the settings page every time, and the agent panel opens
// it by itself when a permission is missing at start, and from its menu.

#include "../settings_ipc/settings_peer.h"
#include "dialog_driver.h"
#include "panel_test_env.h"
#include "test_env.h"

#include "common/app_instance_thread.h"
#include "platform/platform_backend.h"
#include "ui/about_form.h"
#include "ui/fm_mac_system_permissions.h"
#include "ui/notification_panel.h"
#include "ui/ui_fm_mac_system_permissions.h"
#include "ui/ui_notification_panel.h"

#include <QAction>
#include <QTest>

#include <gtest/gtest.h>

using namespace kolvo::test;
using kolvo::platform::Permission;

namespace {

// The guide's indicators refresh once a second; a change shows within this.
constexpr int RefreshSeenMs = 3000;
// The panel looks at the permissions this long after it is made; timers may
// fire up to 5 % early.
constexpr int PanelCheckMs = TNotificationPanel::PermissionCheckDelayMs;
// For example, a 2000 ms delay gives 2000 * 95 / 100 = 1900, the least shownAfterMs still
// accepted.
constexpr int EarliestCheckMs = PanelCheckMs * 95 / 100;

// true means the answer for that permission is forced to denied.
void deny(bool capture, bool accessibility)
{
    kolvo::platform::setPermissionDeniedForTests(Permission::ScreenCapture, capture);
    kolvo::platform::setPermissionDeniedForTests(Permission::Accessibility, accessibility);
}

// Reads the label's "image" property, so the tests compare a name with DeniedImage or GrantedImage
// instead of pixels.
QString shows(QLabel *indicator)
{
    return indicator->property("image").toString();
}

class Guide : public ::testing::Test
{
protected:
    // Resets both answers to granted after every test, including the derived panel tests, so a
    // forced denial never reaches the next test.
    void TearDown() override { deny(false, false); }
};

class PanelGuide : public Guide
{
protected:
    void SetUp() override
    {
        // The peer listens on the endpoint before the TrayLink is made for it, so the link has
        // something to connect to.
        fEnv.applyToThisProcess();
        const QString endpoint = TAppInstanceThread::processEndpointName(QStringLiteral("55"));
        ASSERT_TRUE(fPeer.listen(endpoint));
        fLink = std::make_unique<TrayLink>(endpoint);
    }
    void TearDown() override
    {
        // The QPointer is null when a test has already deleted the panel, and deleting null does
        // nothing; the panel goes before the link because it was built from fLink->fManager.
        delete fPanel.data();
        fLink.reset();
        Guide::TearDown();
    }
    void createPanel()
    {
        // The panel has no parent; the fixture deletes it through the QPointer.
        fPanel = new TNotificationPanel(fLink->fManager);
        fPanel->show();
    }

    IsolatedEnv fEnv;
    TrayPeer fPeer;
    std::unique_ptr<TrayLink> fLink;
    QPointer<TNotificationPanel> fPanel;
};

} // namespace

// Every combination of the two answers is tried, and each indicator must follow only its own
// answer.
TEST_F(Guide, IndicatorsShowEachAnswer)
{
    struct Case
    {
        bool captureDenied;
        bool accessibilityDenied;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.captureDenied) + std::to_string(c.accessibilityDenied));
        deny(c.captureDenied, c.accessibilityDenied);
        // The guide is never shown, so these values are the ones set in its constructor.
        TfmMacSystemPermissions guide(nullptr);
        EXPECT_EQ(shows(guide.ui->lbCaptureIndicator),
                  c.captureDenied ? TfmMacSystemPermissions::DeniedImage : TfmMacSystemPermissions::GrantedImage);
        EXPECT_EQ(shows(guide.ui->lbAccessibilityIndicator), c.accessibilityDenied
                                                                ? TfmMacSystemPermissions::DeniedImage
                                                                : TfmMacSystemPermissions::GrantedImage);
        // A granted recording answer at the start switches to the probe.
        EXPECT_EQ(guide.fScreenProbe, !c.captureDenied);
    }
}

TEST_F(Guide, GrantedWhileOpenShowsWithoutAClickAndCloseAccepts)
{
    deny(true, true);
    TfmMacSystemPermissions guide(nullptr);
    EXPECT_EQ(guide.windowTitle(), QStringLiteral("System permissions for Kolvo"));
    EXPECT_TRUE(guide.isModal());
    EXPECT_FALSE(guide.windowFlags() & Qt::WindowMaximizeButtonHint);
    guide.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&guide));
    // 1200 ms covers more than one refresh of the indicators, so they still show denied after a
    // refresh with the answers unchanged.
    QTest::qWait(1200);
    EXPECT_EQ(shows(guide.ui->lbCaptureIndicator), TfmMacSystemPermissions::DeniedImage);
    EXPECT_EQ(shows(guide.ui->lbAccessibilityIndicator), TfmMacSystemPermissions::DeniedImage);

    deny(false, false);
    // The answers change with no click, so only the guide's own refresh can turn both indicators
    // green within RefreshSeenMs.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return shows(guide.ui->lbCaptureIndicator) == TfmMacSystemPermissions::GrantedImage
                   && shows(guide.ui->lbAccessibilityIndicator) == TfmMacSystemPermissions::GrantedImage;
        },
        RefreshSeenMs));
    QTest::mouseClick(guide.ui->pbClose, Qt::LeftButton);
    EXPECT_FALSE(guide.isVisible());
    EXPECT_EQ(guide.result(), QDialog::Accepted);
}

// Capture starts denied, so the guide begins without the probe.
TEST_F(Guide, EachButtonOpensItsSettingsEveryTime)
{
    deny(true, false);
    TfmMacSystemPermissions guide(nullptr);
    guide.show();
    EXPECT_FALSE(guide.fScreenProbe);
    // The counts are read as baselines and not taken as zero, so requests made earlier in this
    // process do not matter.
    const int capture = kolvo::platform::permissionSettingsRequests(Permission::ScreenCapture);
    const int accessibility = kolvo::platform::permissionSettingsRequests(Permission::Accessibility);
    // After round i each count must be its baseline plus i; a second click that was swallowed
    // would fail in round 2.
    for (int i = 1; i <= 2; ++i) {
        QTest::mouseClick(guide.ui->pbSetupScreenRecording, Qt::LeftButton);
        QTest::mouseClick(guide.ui->pbSetupAccessibility, Qt::LeftButton);
        EXPECT_EQ(kolvo::platform::permissionSettingsRequests(Permission::ScreenCapture), capture + i);
        EXPECT_EQ(kolvo::platform::permissionSettingsRequests(Permission::Accessibility), accessibility + i);
    }
    // Once asked for, recording is judged by the probe.
    EXPECT_TRUE(guide.fScreenProbe);
    EXPECT_TRUE(guide.isVisible());
}

TEST_F(PanelGuide, AMissingPermissionOpensTheGuideTwoSecondsAfterTheStart)
{
    struct Case
    {
        bool captureDenied;
        bool accessibilityDenied;
    } cases[] = {{false, true}, {true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.captureDenied) + std::to_string(c.accessibilityDenied));
        deny(c.captureDenied, c.accessibilityDenied);
        QWidget *parent = nullptr;
        // The watch is set before the panel exists and records the guide's parent, then closes the
        // guide so the next case starts with none shown.
        auto guide = whenShown<TfmMacSystemPermissions>([&](TfmMacSystemPermissions *g) {
            parent = g->parentWidget();
            QTest::mouseClick(g->ui->pbClose, Qt::LeftButton);
        });
        createPanel();
        // The guide waits for the panel's delay, so the wait allows that delay plus the usual
        // dialog wait.
        ASSERT_TRUE(pumpUntil([&] { return guide->ran; }, PanelCheckMs + DialogWaitMs));
        // shownAfterMs counts from the whenShown call just before createPanel, so a guide opened
        // before the panel's check would fall under EarliestCheckMs.
        EXPECT_GE(guide->shownAfterMs, EarliestCheckMs);
        EXPECT_EQ(parent, fPanel.data());
        EXPECT_TRUE(shownWindow<TfmMacSystemPermissions>() == nullptr);
        // Each case needs a fresh panel for a fresh start-up check; the QPointer then turns null,
        // so TearDown does not delete it twice.
        delete fPanel.data();
    }
}

TEST_F(PanelGuide, NothingOpensWhenBothAreGranted)
{
    // The watch lasts as long as the wait below, so a guide opened late by the panel would still
    // be caught.
    auto guide = whenShown<TfmMacSystemPermissions>([](TfmMacSystemPermissions *g) { g->reject(); },
                                                    PanelCheckMs + 1500);
    createPanel();
    QTest::qWait(PanelCheckMs + 1500);
    EXPECT_FALSE(guide->ran);
}

TEST_F(PanelGuide, TheMenuOpensTheAboutBoxAndTheGuide)
{
    createPanel();
    QWidget *aboutParent = nullptr;
    // The about box is closed with Escape, so this also shows that Escape ends its modal loop.
    auto about = whenShown<TAboutForm>([&](TAboutForm *a) {
        aboutParent = a->parentWidget();
        QTest::keyClick(a, Qt::Key_Escape);
    });
    // trigger returns only after the about box is closed, so ran can be checked right away.
    fPanel->ui->actAbout->trigger();
    EXPECT_TRUE(about->ran);
    EXPECT_EQ(aboutParent, fPanel.data());

    auto guide = whenShown<TfmMacSystemPermissions>(
        [](TfmMacSystemPermissions *g) { QTest::mouseClick(g->ui->pbClose, Qt::LeftButton); });
    fPanel->ui->actSystemPermissionsDialog->trigger();
    EXPECT_TRUE(guide->ran);
    // Neither window may still be shown once its action has returned.
    EXPECT_TRUE(shownWindow<TAboutForm>() == nullptr);
    EXPECT_TRUE(shownWindow<TfmMacSystemPermissions>() == nullptr);
}
