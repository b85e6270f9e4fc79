// The settings window in this process beside the live service (the built
// executable) and the fake ID server, the service started before or after
// the window opened: OK keeps what the service keeps current (its ID, server
// list, on/off state and the panel's password), saves or reports a server
// the window chose before the service ran, and the dashboard gives up on a
// service that died.

#include "../settings_ipc/settings_peer.h"
#include "window_service_fixture.h"

#include "common/app_instance_thread.h"
#include "host/records/host_opt.h"
#include "relix/relix_settings_codes.h"
#include "ui/fm_relix.h"
#include "ui/fm_server_add_edit.h"
#include "ui/fm_server_list.h"
#include "ui/fm_settings.h"
#include "ui/status_freshness.h"
#include "ui/ui_fm_relix.h"
#include "ui/ui_fm_server_add_edit.h"
#include "ui/ui_fm_server_list.h"
#include "ui/ui_fm_settings.h"

#include <QAction>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace kolvo::test;
namespace ipc = TSettingsIpc;

namespace {

const QString ChosenAddress = QStringLiteral("127.0.0.2");
constexpr int ChosenPort = 5999;

class WindowAndLiveService : public WindowServiceFixture
{
protected:
    enum class Start { Usual, First, NoPassword };

    void SetUp() override
    {
        fIdSettings.entryPort = fFake.listenControl();
        ASSERT_NE(fIdSettings.entryPort, 0);
        ASSERT_NO_FATAL_FAILURE(enterConfigRole(fEnv, fMarker));
    }
    void adjustSettings(THostOpt &aOpt) override
    {
        RelixFixture::adjustSettings(aOpt);
        if (fStart == Start::Usual)
            return;
        // No access password yet, and for a first start no ID either: the
        // service switches the link on with a new ID and makes a password.
        aOpt.fSecurity.fPwdHash.clear();
        aOpt.fSecurity.setAgentPwd(QString());
        aOpt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, false);
        if (fStart == Start::First) {
            aOpt.fRelixSettings.fUseRelix = false;
            aOpt.fRelixSettings.fRelixId.clear();
        }
    }
    // The file a service of this test would start from, written before it runs.
    void writeFileAsBeforeTheService()
    {
        THostOpt opt(path());
        adjustSettings(opt);
        ASSERT_TRUE(opt.save(true));
    }
    QString registeredId() { return xmlField(fFake.registrations().last().msg.data, QStringLiteral("id")); }
    // Opens the window while no service runs: it talks to its own server.
    void openBeforeTheService()
    {
        open();
        ASSERT_TRUE(statusReads(QStringLiteral("Connection not available")));
    }
    // Adds a server entry in the ID dialog's server list and chooses it.
    void chooseAServerInTheIdDialog()
    {
        withRelixDialog([&](TfmRelix *dialog) {
            Ui_TfmRelix &ui = *dialog->ui;
            ASSERT_TRUE(pumpUntil([&] { return ui.tbAdvanced->isEnabled(); }, UiWaitMs));
            onNextServerList([&](TfmServerList *list) {
                onNextModal<TfmServerAddEdit>([&](TfmServerAddEdit *entry) {
                    QTest::keyClicks(entry->ui->leAddress, ChosenAddress);
                    entry->ui->sbPort->setValue(ChosenPort);
                    QTest::mouseClick(entry->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
                });
                list->ui->actAddServer->trigger();
                QTest::mouseClick(list->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
            });
            ui.actSelectIdServer->trigger();
            ASSERT_TRUE(pumpUntil(
                [&] { return ui.lbServer->text() == QStringLiteral("Server: %1:%2").arg(ChosenAddress).arg(ChosenPort); },
                UiWaitMs));
        });
    }
    // OK, answering a box if one comes; what it said.
    std::shared_ptr<BoxSeen> pressOk()
    {
        auto box = std::make_shared<BoxSeen>();
        answerNextBox(box);
        QTest::mouseClick(form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        EXPECT_TRUE(pumpUntil([&] { return !fWindow->isVisible(); }, UiWaitMs));
        EXPECT_EQ(fWindow->result(), QDialog::Accepted);
        return box;
    }
    void readFile(THostOpt &opt)
    {
        opt.setFileName(path());
        ASSERT_EQ(opt.loadFile(), TOptBase::TLoadResult::Loaded);
    }
    QByteArray fileIdSection()
    {
        THostOpt opt;
        readFile(opt);
        QByteArray bytes;
        opt.fRelixSettings.serialize(bytes);
        return bytes;
    }
    kolvo::viewer::LogonResult logonWith(const QString &password)
    {
        return viewer().logon(kolvo::viewer::Viewer::newSessionId(), password);
    }

    Start fStart = Start::Usual;
};

} // namespace

// Window opened, service started, "Get New ID" in the window's dialog: OK
// keeps the new ID the service stored.
TEST_F(WindowAndLiveService, ANewIdDrawnThroughTheServiceSurvivesOk)
{
    writeFileAsBeforeTheService();
    openBeforeTheService();
    startTheService();
    const QString oldId = registeredId();
    withRelixDialog([&](TfmRelix *dialog) {
        Ui_TfmRelix &ui = *dialog->ui;
        ASSERT_TRUE(pumpUntil([&] { return ui.tbAdvanced->isEnabled() && ui.actGetNewId->isEnabled(); }, UiWaitMs));
        ui.actGetNewId->trigger();
        ASSERT_TRUE(pumpUntil([&] { return registeredId() != oldId; }, RegistrationMs));
    });
    const QString newId = registeredId();
    THostOpt before;
    readFile(before);
    ASSERT_EQ(before.fRelixSettings.fRelixId, newId);
    const QByteArray section = fileIdSection();

    const auto box = pressOk();
    EXPECT_FALSE(box->seen) << box->text.toStdString();
    EXPECT_EQ(fileIdSection(), section);
}

// A first start while the window is open: the service's ID, list, switch
// and password stay after an OK with nothing changed.
TEST_F(WindowAndLiveService, AFirstStartOfTheServiceSurvivesAnUntouchedOk)
{
    fStart = Start::First;
    fIdSettings.useRelix = false;
    fIdSettings.relixId.clear();
    openBeforeTheService();
    startTheService();
    THostOpt started;
    readFile(started);
    ASSERT_TRUE(started.fRelixSettings.fUseRelix);
    ASSERT_FALSE(started.fRelixSettings.fRelixId.isEmpty());
    ASSERT_EQ(started.fRelixSettings.fServerList.count(), 1);
    const QString password = started.fSecurity.agentPwd();
    ASSERT_FALSE(password.isEmpty());
    const QByteArray section = fileIdSection();

    const auto box = pressOk();
    EXPECT_FALSE(box->seen) << box->text.toStdString();
    EXPECT_EQ(fileIdSection(), section);
    const auto logon = logonWith(password);
    EXPECT_TRUE(logon.ok()) << logon.error.toStdString();
}

// The panel's "new password" while an untouched window is open: the
// password, and the switch that makes it the way in, stay after OK.
TEST_F(WindowAndLiveService, ThePanelsNewPasswordStaysUsableAfterAnUntouchedOk)
{
    fStart = Start::NoPassword;
    startTheService();
    open();
    ASSERT_TRUE(statusReads(QStringLiteral("Ready for connection")));
    {
        SettingsPeer panel(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_User_Agent));
        TMyMessage done;
        ASSERT_TRUE(panel.request(ipc::NewPassword, ipc::Done, done));
    }
    THostOpt changed;
    readFile(changed);
    const QString password = changed.fSecurity.agentPwd();
    ASSERT_FALSE(password.isEmpty());

    pressOk();
    THostOpt stored;
    readFile(stored);
    EXPECT_TRUE(stored.fSecurity.isAuthKindActive(THostOptSecurity::AuthKindSinglePassword));
    const auto logon = logonWith(password);
    EXPECT_TRUE(logon.ok()) << logon.error.toStdString();
}

// A server chosen in the window's dialog while no service ran: OK saves it.
TEST_F(WindowAndLiveService, AServerChosenWithoutAServiceIsSaved)
{
    writeFileAsBeforeTheService();
    openBeforeTheService();
    chooseAServerInTheIdDialog();
    const auto box = pressOk();
    EXPECT_FALSE(box->seen) << box->text.toStdString();
    THostOpt stored;
    readFile(stored);
    THostOptRelixServerEntity *chosen = stored.fRelixSettings.getCurrentServer();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->fHostAddress, ChosenAddress);
    EXPECT_EQ(chosen->fPort, ChosenPort);
}

// The same, but the service started before OK: the service's settings stay
// and the window says that the choice was not saved.
TEST_F(WindowAndLiveService, AServerChosenBeforeTheServiceStartedIsReported)
{
    writeFileAsBeforeTheService();
    openBeforeTheService();
    chooseAServerInTheIdDialog();
    startTheService();
    const QByteArray section = fileIdSection();
    const auto box = pressOk();
    EXPECT_TRUE(box->seen);
    EXPECT_EQ(box->title, QStringLiteral("Information"));
    EXPECT_EQ(box->text, QStringLiteral("The ID-server changes made in this window before the service started were "
                                        "not saved: the service keeps its own ID-server settings. Use "
                                        "\"Configure...\" to make them again."));
    EXPECT_EQ(fileIdSection(), section);
}

TEST_F(WindowAndLiveService, TheDashboardGivesUpOnAServiceThatDied)
{
    startTheService();
    open();
    ASSERT_TRUE(statusReads(QStringLiteral("Ready for connection")));
    // Right after a status reply, so the time counts from the last one.
    form().lbDBIDStatus->clear();
    ASSERT_TRUE(statusReads(QStringLiteral("Ready for connection")));
    // From the reply just seen, not from the service's exit, which a loaded
    // machine may report seconds after the kill.
    QElapsedTimer since;
    since.start();
    fService.kill();
    ASSERT_TRUE(fService.waitForExit(5000));
    ASSERT_TRUE(statusReads(QStringLiteral("Connection not available"), 2 * TStatusFreshness::StaleStatusMs));
    EXPECT_GE(since.elapsed(), TStatusFreshness::StaleStatusMs - 1000);
    EXPECT_LE(since.elapsed(), TStatusFreshness::StaleStatusMs + 1500);
}

// Beside a service that has been running a moment, OK closes the window at
// once: the heartbeat was watched while the window showed, so the click does
// not wait for the next beat.
TEST_F(WindowAndLiveService, OkBesideARunningServiceClosesAtOnce)
{
    writeFileAsBeforeTheService();
    openBeforeTheService();
    startTheService();
    // Two beats of the service's marker, seen by the window's watch.
    QElapsedTimer settle;
    settle.start();
    pumpUntil([&] { return settle.elapsed() > 2 * TAppInstanceThread::HeartbeatIntervalMs + 500; },
              3 * TAppInstanceThread::HeartbeatIntervalMs);
    const QByteArray section = fileIdSection();
    auto box = std::make_shared<BoxSeen>();
    answerNextBox(box);
    QElapsedTimer click;
    click.start();
    QTest::mouseClick(form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !fWindow->isVisible(); }, UiWaitMs));
    EXPECT_LT(click.elapsed(), 500);
    EXPECT_EQ(fWindow->result(), QDialog::Accepted);
    EXPECT_FALSE(box->seen) << box->text.toStdString();
    EXPECT_EQ(fileIdSection(), section);
}
