// Pictures of the settings window, its dialogs and its messages for a person
// to look at: one PNG per window and state in build/<flavour>/screenshots
// (or $KOLVO_SCREENSHOT_DIR), overwritten on every run.

#include "../settings_ipc/settings_peer.h"
#include "screenshot.h"
#include "test_env.h"
#include "window_test_env.h"

#include "common/app_instance_thread.h"
#include "host/records/host_opt.h"
#include "relix/relix_settings_codes.h"
#include "ui/fm_relix.h"
#include "ui/fm_server_add_edit.h"
#include "ui/fm_server_list.h"
#include "ui/fm_set_password.h"
#include "ui/fm_settings.h"
#include "ui/status_freshness.h"
#include "ui/ui_fm_relix.h"
#include "ui/ui_fm_settings.h"

#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace kolvo::test;
namespace ipc = TSettingsIpc;

namespace {

// Upper bound for every wait on a window in this file.
constexpr int UiWaitMs = 10000;
// Margin passed to takeScreenshot around each window.
constexpr int MarginPx = 8;

// Every file name gets the "settings-" prefix; for example "dashboard" becomes
// "settings-dashboard". The result is what takeScreenshot returns.
bool shoot(QWidget *window, const QString &name)
{
    return takeScreenshot(window, QStringLiteral("settings-") + name, MarginPx);
}

class Screenshots : public ::testing::Test
{
protected:
    // Holding the service's marker and serving the user-agent channel makes the window act as if a
    // connected service were running.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(enterConfigRole(fEnv, fConfig));
        // A service's marker and a server that answers like a connected one.
        fService = std::make_unique<HeldMarker>(TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent));
        ASSERT_TRUE(fServer.listen(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_User_Agent)));
        // fRelixId is read on each request, so changing it in a test changes the next status the
        // dialogs get.
        fServer.setScript([this](const ScriptedSettingsServer::Request &r) {
            std::vector<ScriptedSettingsServer::Reply> out;
            if (r.code == ipc::GetStatus) {
                ScriptedSettingsServer::Reply reply;
                reply.code = ipc::GetStatus;
                reply.data = statusData(fRelixId, true, QStringLiteral("id.example.org"), 5655);
                out.push_back(reply);
            }
            return out;
        });
    }

    IsolatedEnv fEnv;
    std::unique_ptr<ConfigMarker> fConfig;
    std::unique_ptr<HeldMarker> fService;
    ScriptedSettingsServer fServer;
    QString fRelixId = QStringLiteral("123456789");
};

} // namespace

TEST_F(Screenshots, SettingsWindowPagesAndDialogs)
{
    {
        // A non-empty hash with single-password authentication active, so the authentication page
        // shows a password as set.
        THostOpt opt(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"));
        opt.fSecurity.fPwdHash = QStringLiteral("a1");
        opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
        ASSERT_TRUE(opt.save(true));
    }
    QPointer<TfmSettings> window = new TfmSettings;
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
    // The first picture waits for a status reply, so the dashboard is not shot on its
    // placeholders.
    ASSERT_TRUE(pumpUntil([&] { return window->ui->lbDBIDStatus->text() == QStringLiteral("Ready for connection"); },
                          UiWaitMs));
    EXPECT_TRUE(shoot(window, QStringLiteral("dashboard")));
    const struct
    {
        const char *row;
        const char *name;
    } pages[] = {{"Port", "port"}, {"Authentication", "authentication"}};
    for (const auto &p : pages) {
        QTreeWidget *tree = window->ui->twNavigation;
        // Setting the current row switches the page shown beside the tree.
        tree->setCurrentItem(tree->findItems(QString::fromLatin1(p.row), Qt::MatchRecursive)[0]);
        EXPECT_TRUE(shoot(window, QString::fromLatin1(p.name)));
    }

    {
        TfmSetPassword dialog;
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClicks(dialog.findChild<QLineEdit *>(QStringLiteral("lePass2")), QStringLiteral("secret"));
        EXPECT_TRUE(shoot(&dialog, QStringLiteral("set-password")));
    }
    for (const bool withId : {true, false}) {
        // Set before the dialog opens, so its first status already carries or lacks the ID.
        fRelixId = withId ? QStringLiteral("123456789") : QString();
        TfmRelix dialog(window);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        // The bare "Status:" label means no status has arrived yet.
        ASSERT_TRUE(pumpUntil([&] { return dialog.ui->lbStatus->text() != QStringLiteral("Status:"); }, UiWaitMs));
        EXPECT_TRUE(shoot(&dialog, withId ? QStringLiteral("relix") : QStringLiteral("relix-no-id")));
    }
    {
        THostOptRelix relix;
        auto *entry = new THostOptRelixServerEntity;
        entry->fHostName = QStringLiteral("Office");
        entry->fHostAddress = QStringLiteral("id.example.org");
        relix.fServerList.append(entry);
        relix.fSelectedServerId = entry->fId;
        TfmServerList list(relix, window);
        // showModal blocks. This one-shot is queued first, so it runs inside the modal loop,
        // shoots the list and closes it.
        QTimer::singleShot(0, &list, [&] {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(list.fDialog.data()));
            EXPECT_TRUE(shoot(list.fDialog, QStringLiteral("server-list")));
            list.close();
        });
        list.showModal();

        TfmServerAddEdit edit(entry);
        edit.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
        EXPECT_TRUE(shoot(&edit, QStringLiteral("server-entry")));
    }
    delete window.data();
}

// What the window says: a file it cannot read, a service gone silent, and
// ID-server changes that a service started meanwhile makes it drop.
TEST_F(Screenshots, SettingsWindowMessages)
{
    const QString path = fEnv.settingsDir() + QStringLiteral("/host_settings.xml");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // An unterminated document, so loading fails and the window raises a message box while it
        // opens.
        f.write("<host_settings><host_general>");
    }
    // The flag is shared so the test can poll it after the handler has run; the box is closed with
    // OK once shot.
    auto shootNextBox = [](const QString &name) {
        auto shot = std::make_shared<bool>(false);
        onNextModal<QMessageBox>([name, shot](QMessageBox *box) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
            *shot = shoot(box, name);
            box->button(QMessageBox::Ok)->click();
        });
        return shot;
    };
    // Installed before the window is created, because the box appears while the window is opening.
    auto unreadable = shootNextBox(QStringLiteral("unreadable-file"));
    QPointer<TfmSettings> window = new TfmSettings;
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
    EXPECT_TRUE(pumpUntil([&] { return *unreadable; }, UiWaitMs));
    ASSERT_TRUE(pumpUntil([&] { return window->ui->lbDBIDStatus->text() == QStringLiteral("Ready for connection"); },
                          UiWaitMs));

    // The service stops answering.
    fServer.setScript([](const ScriptedSettingsServer::Request &) { return std::vector<ScriptedSettingsServer::Reply>{}; });
    ASSERT_TRUE(pumpUntil(
        [&] { return window->ui->lbDBIDStatus->text() == QStringLiteral("Connection not available"); },
        2 * TStatusFreshness::StaleStatusMs));
    EXPECT_TRUE(shoot(window, QStringLiteral("dashboard-no-connection")));
    delete window.data();

    // A change through the window's own server, then OK beside the service.
    QFile::remove(path);
    window = new TfmSettings;
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
    {
        // The window's own config-settings server handles this Start, as a change made through the
        // window would be.
        SettingsPeer peer(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_Config_Settings));
        TMyMessage done;
        ASSERT_TRUE(peer.request(ipc::Start, ipc::Done, done));
    }
    auto dropped = shootNextBox(QStringLiteral("id-changes-not-saved"));
    // With the service's marker held, OK drops the ID-server change and says so in the box that is
    // shot.
    QTest::mouseClick(window->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return *dropped; }, UiWaitMs));
    delete window.data();
}
