// The panel in this process against the running service's settings server:
// the status it shows, a new password, and what it shows once the service
// is gone; and the service beside the panel process it starts itself.

#include "../service_proto/service_fixture.h"
#include "../settings_ipc/settings_peer.h"
#include "fake_id_server.h"
#include "id_settings.h"
#include "panel_test_env.h"

#include "common/app_instance_thread.h"
#include "common/common_utils.h"
#include "host/records/host_opt.h"
#include "relix/relix_settings_codes.h"
#include "ui/notification_panel.h"
#include "ui/ui_notification_panel.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTest>

#include <set>

#include <unistd.h>

using namespace kolvo::test;

namespace {

constexpr int UiWaitMs = 10000;

class PanelAndService : public ServiceFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startService());
        ASSERT_NO_FATAL_FAILURE(showPanel());
    }
    void showPanel()
    {
        fEnv.applyToThisProcess();
        ASSERT_TRUE(registerStoreKey());
        ASSERT_TRUE(pumpUntil([] { return !TRelixSettingsClient::findHostIpc().isEmpty(); }, UiWaitMs));
        // The panel tries its settings server once: it must be answering.
        ASSERT_TRUE(waitForSettingsServer(&TRelixSettingsClient::findHostIpc, 2 * UiWaitMs))
            << serviceStderr().toStdString();
        fPanel = new TNotificationPanel(fTrayIpc);
        fPanel->show();
    }
    void TearDown() override
    {
        delete fPanel.data();
        ServiceFixture::TearDown();
    }
    std::unique_ptr<THostOpt> stored()
    {
        auto opt = std::make_unique<THostOpt>(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"));
        opt->load();
        return opt;
    }

    TIpcManager fTrayIpc;
    QPointer<TNotificationPanel> fPanel;
};

// The tick and text of a service whose ID server registers it, and of one
// whose connect to its ID server stays pending.
struct IdServerCase
{
    const char *name;
    bool registers;
    QString icon;
    QString text;
};

void PrintTo(const IdServerCase &c, std::ostream *os)
{
    *os << c.name;
}

class PanelAndIdServer : public PanelAndService, public ::testing::WithParamInterface<IdServerCase>
{
protected:
    void SetUp() override
    {
        IdSettings id;
        id.entryPort = GetParam().registers ? fFake.listenControl() : fStuck.port();
        ASSERT_NE(id.entryPort, 0);
        fId = id;
        ASSERT_NO_FATAL_FAILURE(startService());
        ASSERT_NO_FATAL_FAILURE(showPanel());
    }
    void TearDown() override
    {
        PanelAndService::TearDown();
        fFake.stop();
    }
    void adjustSettings(THostOpt &aOpt) override { applyIdSettings(aOpt, fId); }

    kolvo::idserver::FakeIdServer fFake;
    kolvo::idserver::StuckListener fStuck;
    IdSettings fId;
};

// The pipes (as "pipe:[inode]") that process pid holds beyond its standard
// streams.
std::set<std::string> pipesOf(qint64 pid)
{
    std::set<std::string> pipes;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(folder).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (fd.toInt() <= 2)
            continue;
        char target[128] = {};
        const QByteArray link = QFile::encodeName(folder + QLatin1Char('/') + fd);
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)).rfind("pipe:", 0) == 0)
            pipes.insert(std::string(target, size_t(n)));
    }
    return pipes;
}

// The agent panel that the service process pid started; 0 while there is none.
qint64 panelOf(qint64 pid)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks, the rest not.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> after = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after.at(1).toLongLong() == pid && cmdline.readAll().contains("-tray"))
            return entry.toLongLong();
    }
    return 0;
}

class ServiceWithItsPanel : public ServiceFixture
{
};

} // namespace

TEST_P(PanelAndIdServer, ShowsTheLinksState)
{
    const IdServerCase &c = GetParam();
    Ui_TNotificationPanel &ui = *fPanel->ui;
    if (c.registers) {
        ASSERT_TRUE(fFake.waitForRegistrations(1, UiWaitMs));
    }
    EXPECT_TRUE(pumpUntil([&] { return ui.lbStatusText->text() == c.text; }, UiWaitMs))
        << ui.lbStatusText->text().toStdString();
    EXPECT_EQ(ui.lbStatuIcon->property("image").toString(), c.icon);
    EXPECT_EQ(ui.lbRelix->text(), TCommonUtils::decorateRelix(fId.relixId));
}

INSTANTIATE_TEST_SUITE_P(
    Links, PanelAndIdServer,
    ::testing::Values(IdServerCase{"registered", true, QStringLiteral(":/images/tick-green.svg"),
                                   QStringLiteral("Ready for connection")},
                      IdServerCase{"pending", false, QStringLiteral(":/images/tick-yellow.svg"),
                                   QStringLiteral("Connecting...")}),
    [](const ::testing::TestParamInfo<IdServerCase> &info) { return std::string(info.param.name); });

TEST_F(PanelAndService, ShowsTheStatusAndANewPassword)
{
    Ui_TNotificationPanel &ui = *fPanel->ui;
    ASSERT_TRUE(pumpUntil([&] { return ui.lbRelix->text() != QStringLiteral("-"); }, UiWaitMs));
    EXPECT_EQ(ui.lbRelix->text(), TCommonUtils::decorateRelix(stored()->fRelixSettings.fRelixId));
    // The service tries its ID server (nothing listens in this test): it is
    // either between attempts or in one.
    const QString status = ui.lbStatusText->text();
    EXPECT_TRUE(status == QStringLiteral("Connecting...") || status == QStringLiteral("Connection not available"))
        << status.toStdString();

    QTest::mouseClick(ui.sbNewPassword, Qt::LeftButton);
    EXPECT_FALSE(ui.sbNewPassword->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !stored()->fSecurity.agentPwd().isEmpty(); }, UiWaitMs));
    const QString password = stored()->fSecurity.agentPwd();
    // Shown with the next periodic status, which enables the button again.
    EXPECT_TRUE(pumpUntil([&] { return ui.lbPassword->text() == password; }, UiWaitMs));
    EXPECT_TRUE(pumpUntil([&] { return ui.sbNewPassword->isEnabled(); }, UiWaitMs));

    // Every reply re-enables it, whether the status changed or not.
    QTest::mouseClick(ui.sbNewPassword, Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return ui.sbNewPassword->isEnabled(); }, UiWaitMs));
}

TEST_F(PanelAndService, ShowsNoConnectionOnceTheServiceIsGone)
{
    Ui_TNotificationPanel &ui = *fPanel->ui;
    SettingsPeer peer(TRelixSettingsClient::findHostIpc());
    peer.send(TSettingsIpc::Stop);
    ASSERT_TRUE(pumpUntil([&] { return ui.lbStatusText->text() == QStringLiteral("Turned off"); }, UiWaitMs));
    fService.kill();
    ASSERT_TRUE(fService.waitForExit(5000));
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(pumpUntil(
        [&] { return ui.lbStatusText->text() == QStringLiteral("Connection not available"); }, 15000));
    // Not before the ten seconds without a reply.
    EXPECT_GE(since.elapsed(), TNotificationPanel::StaleStatusMs - TNotificationPanel::StatusPollMs);
    EXPECT_EQ(ui.lbStatuIcon->property("image").toString(), QStringLiteral(":/images/tick-dark.svg"));
}

// With no desktop bus named, the service may still be waiting on a bus
// helper's pipe as it enters its event loop; a panel started meanwhile would
// hold that pipe open, and the service would never accept a settings
// client. The panel shares no pipe with the service, and the service
// answers while the panel runs.
TEST_F(ServiceWithItsPanel, ThePanelHoldsNoPipeOfTheServiceAndTheServiceAnswers)
{
    ASSERT_FALSE(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_NO_FATAL_FAILURE(startService());
    qint64 panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = panelOf(fService.pid())) != 0; }, UiWaitMs));
    fEnv.applyToThisProcess();
    ASSERT_TRUE(pumpUntil([] { return !TRelixSettingsClient::findHostIpc().isEmpty(); }, UiWaitMs));
    EXPECT_TRUE(waitForSettingsServer(&TRelixSettingsClient::findHostIpc, 2 * UiWaitMs));

    // Pipes this test process holds reach both by inheritance: not theirs.
    const std::set<std::string> ours = pipesOf(::getpid());
    const std::set<std::string> service = pipesOf(fService.pid());
    for (const std::string &pipe : pipesOf(panel))
        EXPECT_TRUE(service.count(pipe) == 0 || ours.count(pipe) == 1) << pipe;
}
