// The settings window in this process against the live service (the built
// executable) and the fake ID server: the ID dialog's actions reach the
// ID-server link, and OK saves through the service's settings exchange so
// that the restarted service listens where the window said.

#include "../settings_ipc/settings_peer.h"
#include "window_service_fixture.h"

#include "common/app_instance_thread.h"
#include "host/records/host_opt.h"
#include "relix/relix_settings_codes.h"
#include "ui/fm_relix.h"
#include "ui/fm_server_add_edit.h"
#include "ui/fm_server_list.h"
#include "ui/fm_set_password.h"
#include "ui/fm_settings.h"
#include "ui/ui_fm_relix.h"
#include "ui/ui_fm_server_add_edit.h"
#include "ui/ui_fm_server_list.h"
#include "ui/ui_fm_set_password.h"
#include "ui/ui_fm_settings.h"

#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kolvo::test;
namespace ipc = TSettingsIpc;
namespace wire = kolvo::viewer::wire;

namespace {

// Starts the live service against the fake ID server, with the window's process in the config role
// before any test opens the window.
class WindowWithService : public WindowServiceFixture
{
protected:
    // The fake server's control port goes into the settings before the service starts, so the
    // service registers with fFake. A port of 0 fails the setup.
    void SetUp() override
    {
        IdSettings id;
        id.entryPort = fFake.listenControl();
        ASSERT_NE(id.entryPort, 0);
        writeSettings(id);
        ASSERT_NO_FATAL_FAILURE(startTheService());
        ASSERT_NO_FATAL_FAILURE(enterConfigRole(fEnv, fMarker));
    }
};

// Tries a TCP connection to the local port for at most 200 ms. The socket is destroyed on return,
// so the probe leaves no connection open.
bool listening(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    return probe.waitForConnected(200);
}

} // namespace

// Turn Off, Turn On, Get New ID and a switch to a second server with a PIN, each checked on the
// fake server's side.
TEST_F(WindowWithService, TheIdDialogDrivesTheLink)
{
    open();
    ASSERT_TRUE(statusReads(QStringLiteral("Ready for connection")));
    EXPECT_EQ(form().lbDBIDServer->text(), QStringLiteral("127.0.0.1"));

    // The second fake ID server starts with no entry in the settings. It is reached only through
    // the entry this test adds in the server list.
    kolvo::idserver::FakeIdServer second;
    const quint16 secondPort = second.listenControl();
    ASSERT_NE(secondPort, 0);
    const QString pin = QStringLiteral("8x2!pin");
    QString firstId;
    withRelixDialog([&](TfmRelix *dialog) {
        Ui_TfmRelix &ui = *dialog->ui;
        // Both actions enabled means the dialog has its first status, so the registration read
        // next has already happened.
        ASSERT_TRUE(pumpUntil([&] { return ui.tbAdvanced->isEnabled() && ui.actTurnOff->isEnabled(); }, UiWaitMs));
        // An empty registration body leaves firstId empty rather than running xmlField on nothing.
        firstId = fFake.registrations().last().msg.data.isEmpty() ? QString()
                                                                  : xmlField(fFake.registrations().last().msg.data,
                                                                             QStringLiteral("id"));
        // Turn Off ends the link.
        ui.actTurnOff->trigger();
        // The link counts as ended once a raw send from the fake server fails.
        EXPECT_TRUE(pumpUntil([&] { return !fFake.sendRaw(QByteArray()); }, UiWaitMs));
        ASSERT_TRUE(pumpUntil([&] { return ui.lbStatus->text() == QStringLiteral("Status: Turned off"); }, UiWaitMs));

        // Turn On registers again under the same ID.
        const int before = fFake.registrations().size();
        ui.actTurnOn->trigger();
        ASSERT_TRUE(pumpUntil([&] { return fFake.registrations().size() > before; }, RegistrationMs));
        EXPECT_EQ(xmlField(fFake.registrations().last().msg.data, QStringLiteral("id")), firstId);

        // Get New ID: a registration under another ID.
        ASSERT_TRUE(pumpUntil([&] { return ui.actGetNewId->isEnabled(); }, UiWaitMs));
        ui.actGetNewId->trigger();
        ASSERT_TRUE(pumpUntil(
            [&] {
                const auto regs = fFake.registrations();
                return xmlField(regs.last().msg.data, QStringLiteral("id")) != firstId;
            },
            RegistrationMs));

        // A new entry for the second server, with a PIN, chosen: the
        // registration moves there with the PIN proof.
        onNextServerList([&](TfmServerList *list) {
            // Registered before the list's Add action, because the entry dialog runs modally and
            // would block the rest of the lambda.
            onNextModal<TfmServerAddEdit>([&](TfmServerAddEdit *entry) {
                QTest::keyClicks(entry->ui->leAddress, QStringLiteral("127.0.0.1"));
                entry->ui->leName->clear();
                QTest::keyClicks(entry->ui->leName, QStringLiteral("second"));
                // The port is set directly on the spin box, so it matches the second server's
                // control port whatever digits are already there.
                entry->ui->sbPort->setValue(secondPort);
                entry->ui->gbUsePin->setChecked(true);
                QTest::keyClicks(entry->ui->lePinCode, pin);
                QTest::mouseClick(entry->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
            });
            // The entry dialog is answered inside this trigger; the list's OK then sends the
            // changed section.
            list->ui->actAddServer->trigger();
            QTest::mouseClick(list->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        // Opens the server list that the handler above drives. The switch to the second server is
        // checked only after the list closes.
        ui.actSelectIdServer->trigger();
        ASSERT_TRUE(pumpUntil([&] { return !second.registrations().isEmpty(); }, RegistrationMs))
            << serviceStderr().toStdString();
        // The second server gets the value sha512HexUtf16 computes from the PIN as its second
        // string parameter, not the PIN text.
        EXPECT_EQ(second.registrations().first().msg.stringParam2, sha512HexUtf16(pin));
        EXPECT_TRUE(pumpUntil([&] { return ui.lbServer->text() == QStringLiteral("Server: 127.0.0.1:%1").arg(secondPort); },
                              UiWaitMs));
    });
    // The dashboard follows through the service's status.
    EXPECT_TRUE(pumpUntil([&] { return form().lbDBIDPort->text() == QString::number(secondPort); }, UiWaitMs));
    EXPECT_EQ(form().lbDBIDPin->text(), QStringLiteral("Turned on"));
    second.stop();
}

// Turns the link off, changes the port and the password, presses OK, then restarts the service and
// logs on through the new port.
TEST_F(WindowWithService, OkSavesThroughTheServiceAndTheRestartedServiceUsesIt)
{
    open();
    ASSERT_TRUE(statusReads(QStringLiteral("Ready for connection")));
    // Switched off through the dialog: the save must carry the service's
    // section, not the one the window loaded.
    withRelixDialog([&](TfmRelix *dialog) {
        // The first status is in (the actions start enabled).
        ASSERT_TRUE(pumpUntil([&] { return dialog->ui->tbAdvanced->isEnabled(); }, UiWaitMs));
        // Switching off through the service makes the service's section differ from the one the
        // window loaded. The later check that fUseRelix is false then shows which one OK saved.
        dialog->ui->actTurnOff->trigger();
        ASSERT_TRUE(pumpUntil([&] { return dialog->ui->lbStatus->text() == QStringLiteral("Status: Turned off"); },
                              UiWaitMs));
    });
    ASSERT_TRUE(statusReads(QStringLiteral("Turned off")));

    const quint16 newPort = freePort();
    ASSERT_NE(newPort, 0);
    const QString password = QStringLiteral("n3w-Harbour");
    // Clicks the centre of the "Port" row in the navigation tree, as a user would, instead of
    // setting the current item.
    QTest::mouseClick(form().twNavigation->viewport(), Qt::LeftButton, {},
                      form().twNavigation->visualItemRect(
                          form().twNavigation->findItems(QStringLiteral("Port"), Qt::MatchRecursive)[0]).center());
    // Selecting all first makes the typed digits replace the port rather than append to it.
    form().sbPort->selectAll();
    QTest::keyClicks(form().sbPort, QString::number(newPort));
    // Installed before the button that opens the password dialog, because that dialog blocks in
    // its own event loop.
    onNextModal<TfmSetPassword>([&](TfmSetPassword *d) {
        QTest::keyClicks(d->ui->lePass2, password);
        QTest::keyClicks(d->ui->lePass1, password);
        QTest::mouseClick(d->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    // The next message box, whichever step raises it, is answered Yes; the recorder is kept to
    // make the box's lifetime explicit.
    auto yes = std::make_shared<BoxSeen>();
    answerNextBox(yes, QMessageBox::Yes);
    form().pbChangeSinglePassword->click();
    QTest::mouseClick(form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !fWindow->isVisible(); }, UiWaitMs));
    EXPECT_EQ(fWindow->result(), QDialog::Accepted);

    // Reads back the file the service wrote on OK, not the window's copy.
    THostOpt stored(path());
    ASSERT_EQ(stored.loadFile(), TOptBase::TLoadResult::Loaded);
    EXPECT_EQ(stored.fGeneral.fPort, newPort);
    EXPECT_FALSE(stored.fRelixSettings.fUseRelix);
    EXPECT_FALSE(stored.fCertificate.fCertificate.isEmpty());
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    // Only the owner's read and write bits are set on the saved file: 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Restarted, the service listens on the new port and takes the new
    // password.
    fService.terminate();
    // The service is given up to 10 s to exit after terminate before the restart.
    ASSERT_TRUE(fService.waitForExit(10000));
    QProcessEnvironment env = fEnv.environment();
    // The restarted service gets the offscreen platform, so it needs no display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    ASSERT_TRUE(fService.start({}, env));
    // The service is up once the new port accepts a TCP connection. On timeout the service's
    // stderr is printed.
    ASSERT_TRUE(waitFor([&] { return listening(newPort); }, ServiceUpMs)) << fService.standardError().toStdString();
    const auto logon = kolvo::viewer::Viewer(QStringLiteral("127.0.0.1"), newPort)
                           .logon(kolvo::viewer::Viewer::newSessionId(), password);
    EXPECT_TRUE(logon.ok()) << logon.error.toStdString();
}

// A password the panel set after the window loaded the file must survive OK: the window still
// saves its own port change.
TEST_F(WindowWithService, APasswordThePanelChangedMeanwhileIsKept)
{
    open();
    ASSERT_TRUE(statusReads(QStringLiteral("Ready for connection")));
    {
        // The panel's "new password" while the window is open.
        SettingsPeer panel(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_User_Agent));
        TMyMessage done;
        ASSERT_TRUE(panel.request(ipc::NewPassword, ipc::Done, done));
    }
    THostOpt changed(path());
    ASSERT_EQ(changed.loadFile(), TOptBase::TLoadResult::Loaded);
    // The panel's password is read from the file as the service stored it.
    const QString panelPassword = changed.fSecurity.agentPwd();
    ASSERT_FALSE(panelPassword.isEmpty());

    // One more than the current port, or 65534 when the current port is 65535, so the value
    // differs and stays within 16 bits. Example: 5650 becomes 5651.
    form().sbPort->setValue(fPort == 65535 ? 65534 : fPort + 1);
    QTest::mouseClick(form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !fWindow->isVisible(); }, UiWaitMs));
    THostOpt stored(path());
    ASSERT_EQ(stored.loadFile(), TOptBase::TLoadResult::Loaded);
    // Both the hash and the stored agent password must match the panel's password, showing the
    // window did not write back the one it loaded.
    EXPECT_EQ(stored.fSecurity.fPwdHash, THostOptSecurity::makePasswordHash(panelPassword));
    EXPECT_EQ(stored.fSecurity.agentPwd(), panelPassword);
    EXPECT_EQ(stored.fGeneral.fPort, fPort == 65535 ? 65534 : fPort + 1);
}
