// The settings window in this process on the private display, after the
// settings-window marker was taken as the role takes it: what it loads and
// shows, and its one save on OK, with its own settings server, beside a
// scripted service or the marker a killed one left, into a folder where the
// save fails and over a file it cannot read.

#include "../settings_ipc/settings_peer.h"
#include "marker_block.h"
#include "test_env.h"
#include "window_test_env.h"

#include "common/app_instance_thread.h"
#include "host/records/host_opt.h"
#include "relix/relix_settings_codes.h"
#include "ui/about_form.h"
#include "ui/fm_sec_users.h"
#include "ui/fm_set_password.h"
#include "ui/fm_settings.h"
#include "ui/status_freshness.h"
#include "ui/ui_fm_set_password.h"
#include "ui/ui_fm_settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

using namespace kolvo::test;
namespace ipc = TSettingsIpc;

namespace {

constexpr int UiWaitMs = 10000;
const QString Hash = QStringLiteral("a1");

class SettingsWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(enterConfigRole(fEnv, fMarker));
        ASSERT_TRUE(fMarker->exists());
    }
    void TearDown() override
    {
        delete fWindow.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        TOptBase::fDefaultFileName.clear();
    }
    QString path() const { return fEnv.settingsDir() + QStringLiteral("/host_settings.xml"); }
    void writeFile(const std::function<void(THostOpt &)> &change)
    {
        THostOpt opt(path());
        opt.load();
        change(opt);
        ASSERT_TRUE(opt.save(true));
    }
    void readFile(THostOpt &opt)
    {
        opt.setFileName(path());
        ASSERT_EQ(opt.loadFile(), TOptBase::TLoadResult::Loaded);
    }
    QByteArray fileBytes()
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void open()
    {
        fWindow = new TfmSettings;
        fWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fWindow.data()));
    }
    Ui_TfmSettings &form() { return *fWindow->ui; }
    QPushButton *okButton() { return form().buttonBox->button(QDialogButtonBox::Ok); }
    // The window's own server answers with the status; were that answer
    // late, the window would mark the last status stale after its own time:
    // the wait outlasts that too.
    bool statusReads(const QString &text)
    {
        return pumpUntil([&] { return form().lbDBIDStatus->text() == text; },
                         TStatusFreshness::StaleStatusMs + UiWaitMs);
    }
    void typePort(int port)
    {
        form().sbPort->selectAll();
        QTest::keyClicks(form().sbPort, QString::number(port));
    }
    bool closedAccepted()
    {
        return pumpUntil([&] { return !fWindow->isVisible(); }, UiWaitMs) && fWindow->result() == QDialog::Accepted;
    }
    void selectPage(const QString &name)
    {
        const auto rows = form().twNavigation->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        ASSERT_EQ(rows.size(), 1);
        QTreeWidget *tree = form().twNavigation;
        tree->scrollToItem(rows[0]);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(rows[0]).center());
    }

    IsolatedEnv fEnv;
    std::unique_ptr<ConfigMarker> fMarker;
    QPointer<TfmSettings> fWindow;
};

} // namespace

TEST_F(SettingsWindow, LoadsAndShowsTheStoredSettings)
{
    writeFile([](THostOpt &opt) {
        opt.fGeneral.fPort = 0;
        opt.fSecurity.fUserPermissionsInterval = 7500;
    });
    open();
    EXPECT_EQ(fWindow->windowTitle(), QStringLiteral("Kolvo Host - Configuration"));
    EXPECT_EQ(form().sbPort->value(), 5650);
    EXPECT_EQ(form().lbDBPort->text(), QStringLiteral("5650 (default)"));
    EXPECT_EQ(form().sbConfirmIntervalGloabal->value(), 7);
    EXPECT_TRUE(form().lbVersion->text().contains(QStringLiteral("Version: 1.0.19.q (70511)")));
    EXPECT_TRUE(form().gbAuthKindUserPwd->isHidden());
    // No password yet: only "Create new password..." shows.
    EXPECT_FALSE(form().pbCreateSinglePassword->isHidden());
    EXPECT_TRUE(form().pbChangeSinglePassword->isHidden());

    // Navigation: a page row shows its page, a category row keeps it.
    EXPECT_EQ(form().stackedWidget->currentIndex(), 0);
    selectPage(QStringLiteral("Port"));
    EXPECT_EQ(form().stackedWidget->currentIndex(), 1);
    selectPage(QStringLiteral("Security"));
    EXPECT_EQ(form().stackedWidget->currentIndex(), 1);
    selectPage(QStringLiteral("Authentication"));
    EXPECT_EQ(form().stackedWidget->currentIndex(), 2);
    form().twNavigation->clearSelection();
    EXPECT_EQ(form().twNavigation->selectedItems().value(0)->text(0), QStringLiteral("Authentication"));

    // Its own server answers: the status of a process without a connection.
    EXPECT_TRUE(statusReads(QStringLiteral("Connection not available")));
    EXPECT_EQ(form().lbDBIDRelix->text(), QStringLiteral("-"));
}

TEST_F(SettingsWindow, WithoutAServiceOkCarriesWhatItsOwnServerChangedAndOnlyWhatItEdits)
{
    const struct
    {
        const char *what;
        bool setPasswordHere;
    } cases[] = {{"password kept", false}, {"password set here", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile([](THostOpt &opt) {
            opt.fGeneral.fPort = 5650;
            opt.fGeneral.fUseIpv6 = false;
            opt.fSecurity.fPwdHash = Hash;
            opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
            opt.fSecurity.fUserPermissionsInterval = 10;
            opt.fRelixSettings.fRelixId = QStringLiteral("111222333");
        });
        open();
        ASSERT_TRUE(statusReads(QStringLiteral("Connection not available")));
        EXPECT_EQ(form().lbDBIDRelix->text(), QStringLiteral("111-222-333"));
        EXPECT_EQ(form().lbDBIDServer->text(), QStringLiteral("Public (default)"));
        EXPECT_EQ(form().lbDBIDPort->text(), QStringLiteral("5655 (default)"));

        // The ID dialog's road: a request to the window's own server
        // changes the window's record, which the save then carries.
        {
            SettingsPeer peer(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_Config_Settings));
            TMyMessage done;
            ASSERT_TRUE(peer.request(ipc::Start, ipc::Done, done));
        }
        // Another process changes the file while the window is open.
        writeFile([](THostOpt &opt) {
            opt.fSecurity.fPwdHash = QStringLiteral("b2");
            opt.fGeneral.fNotificationPanel.fNotificationPanelX = 17;
        });

        selectPage(QStringLiteral("Port"));
        typePort(6123);
        QTest::mouseClick(form().cbUseIPv6, Qt::LeftButton, {}, QPoint(8, form().cbUseIPv6->height() / 2));
        const QString password = QStringLiteral("r1ver-Stone");
        if (c.setPasswordHere) {
            selectPage(QStringLiteral("Authentication"));
            onNextModal<TfmSetPassword>([&](TfmSetPassword *d) {
                QTest::keyClicks(d->ui->lePass2, password);
                QTest::keyClicks(d->ui->lePass1, password);
                QTest::mouseClick(d->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
            });
            auto question = std::make_shared<BoxSeen>();
            answerNextBox(question, QMessageBox::Yes);
            QTest::mouseClick(form().pbChangeSinglePassword, Qt::LeftButton);
            EXPECT_EQ(question->text, QStringLiteral("Are you sure you want to change the password?"));
        }
        QTest::mouseClick(okButton(), Qt::LeftButton);
        ASSERT_TRUE(closedAccepted());

        THostOpt stored;
        readFile(stored);
        EXPECT_EQ(stored.fGeneral.fPort, 6123);
        EXPECT_TRUE(stored.fGeneral.fUseIpv6);
        EXPECT_EQ(stored.fGeneral.fNotificationPanel.fNotificationPanelX, 17);
        EXPECT_EQ(stored.fSecurity.fUserPermissionsInterval, 5000);
        EXPECT_TRUE(stored.fSecurity.isAuthKindActive(THostOptSecurity::AuthKindSinglePassword));
        // The section the window's server held at the save: switched on.
        EXPECT_TRUE(stored.fRelixSettings.fUseRelix);
        EXPECT_EQ(stored.fRelixSettings.fRelixId, QStringLiteral("111222333"));
        if (c.setPasswordHere) {
            EXPECT_EQ(stored.fSecurity.fPwdHash, THostOptSecurity::makePasswordHash(password));
            EXPECT_EQ(stored.fSecurity.agentPwd(), password);
        } else {
            EXPECT_EQ(stored.fSecurity.fPwdHash, QStringLiteral("b2"));
        }
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(QDir(fEnv.settingsDir()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("host_settings.xml")});
        delete fWindow.data();
    }
}

TEST_F(SettingsWindow, RemovingThePasswordAsksAndUncheckingKeepsTheHash)
{
    writeFile([](THostOpt &opt) {
        opt.fSecurity.fPwdHash = Hash;
        opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
    });
    open();
    selectPage(QStringLiteral("Authentication"));
    auto no = std::make_shared<BoxSeen>();
    answerNextBox(no, QMessageBox::No);
    QTest::mouseClick(form().pbRemoveSinglePassword, Qt::LeftButton);
    EXPECT_EQ(no->text, QStringLiteral("Are you sure you want to remove the password?"));
    EXPECT_FALSE(form().pbRemoveSinglePassword->isHidden());
    form().gbAuthKindSinglePassword->setChecked(false);
    QTest::mouseClick(okButton(), Qt::LeftButton);
    ASSERT_TRUE(closedAccepted());
    THostOpt stored;
    readFile(stored);
    EXPECT_FALSE(stored.fSecurity.isAuthKindActive(THostOptSecurity::AuthKindSinglePassword));
    EXPECT_EQ(stored.fSecurity.fPwdHash, Hash);
}

// "Single password" is written only when switched in this window, so that
// another process's switch made while the window is open stays.
TEST_F(SettingsWindow, TheSinglePasswordSwitchIsSavedOnlyWhenChangedHere)
{
    const struct
    {
        const char *what;
        bool loaded;
        bool meanwhile; // stored by another process while the window is open
        bool shown;     // the group's check state at OK
        bool expected;
    } cases[] = {
        {"switched on elsewhere, untouched here", false, true, false, true},
        {"switched off elsewhere, untouched here", true, false, true, false},
        {"switched on here", false, false, true, true},
        {"switched off here", true, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile([&](THostOpt &opt) {
            opt.fSecurity.fPwdHash = Hash;
            opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, c.loaded);
        });
        open();
        writeFile([&](THostOpt &opt) {
            opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, c.meanwhile);
        });
        selectPage(QStringLiteral("Authentication"));
        form().gbAuthKindSinglePassword->setChecked(c.shown);
        ASSERT_EQ(form().gbAuthKindSinglePassword->isChecked(), c.shown);
        QTest::mouseClick(okButton(), Qt::LeftButton);
        ASSERT_TRUE(closedAccepted());
        THostOpt stored;
        readFile(stored);
        EXPECT_EQ(stored.fSecurity.isAuthKindActive(THostOptSecurity::AuthKindSinglePassword), c.expected);
        EXPECT_EQ(stored.fSecurity.fPwdHash, Hash);
        delete fWindow.data();
    }
}

TEST_F(SettingsWindow, ASaveThatFailsWarnsAndKeepsTheWindowAndTheFile)
{
    writeFile([](THostOpt &opt) { opt.fGeneral.fPort = 5700; });
    const QByteArray before = fileBytes();
    // In the way of the atomic replace, for root too.
    ASSERT_TRUE(QDir().mkpath(fEnv.settingsDir() + QStringLiteral("/host_settings.xml.tmp")));
    open();
    ASSERT_TRUE(statusReads(QStringLiteral("Connection not available")));
    typePort(5800);
    auto box = std::make_shared<BoxSeen>();
    answerNextBox(box);
    QTest::mouseClick(okButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return box->seen; }, UiWaitMs));
    EXPECT_EQ(box->title, QStringLiteral("Error"));
    // Why, in the system's words.
    EXPECT_EQ(box->text, QStringLiteral("The settings could not be saved: cannot replace \"%1.tmp\": %2")
                             .arg(path(), qt_error_string(EISDIR)));
    QTest::qWait(200);
    EXPECT_TRUE(fWindow->isVisible());
    EXPECT_TRUE(okButton()->isEnabled());
    EXPECT_EQ(form().sbPort->value(), 5800);
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(SettingsWindow, AnUnreadableFileIsSaidAtOnceAndKeptUntouched)
{
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<host_settings><host_general><port>6100</port>");
    }
    const QByteArray before = fileBytes();
    auto atStart = std::make_shared<BoxSeen>();
    answerNextBox(atStart);
    open();
    ASSERT_TRUE(pumpUntil([&] { return atStart->seen; }, UiWaitMs));
    EXPECT_LT(atStart->afterMs, 3000);
    EXPECT_EQ(atStart->title, QStringLiteral("Error"));
    EXPECT_EQ(atStart->text,
              QStringLiteral("The settings file \"%1\" cannot be read. It is kept untouched; the window shows the "
                             "default settings and cannot save them until the file is repaired or removed.")
                  .arg(path()));
    EXPECT_EQ(form().sbPort->value(), 5650);

    auto onOk = std::make_shared<BoxSeen>();
    answerNextBox(onOk);
    QTest::mouseClick(okButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return onOk->seen; }, UiWaitMs));
    EXPECT_EQ(onOk->text, QStringLiteral("The settings could not be saved: the settings file \"%1\" cannot be "
                                         "read; it is kept as it is")
                              .arg(path()));
    EXPECT_TRUE(fWindow->isVisible());
    EXPECT_EQ(fileBytes(), before);
}

// With a service running, the file's ID-server section is the service's:
// OK neither waits for a settings server nor writes the window's copy, and
// says so where that drops what the window's own server was asked to change.
TEST_F(SettingsWindow, BesideAServiceOkKeepsTheFilesIdSectionAndReportsWhatItDrops)
{
    HeldMarker service(TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent));
    // Answers the status, nothing else.
    ScriptedSettingsServer server;
    ASSERT_TRUE(server.listen(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_User_Agent)));
    server.setScript([](const ScriptedSettingsServer::Request &r) {
        std::vector<ScriptedSettingsServer::Reply> out;
        if (r.code == ipc::GetStatus) {
            ScriptedSettingsServer::Reply reply;
            reply.code = r.code;
            reply.data = statusData(QStringLiteral("123456789"), true);
            out.push_back(reply);
        }
        return out;
    });
    const struct
    {
        const char *what;
        bool changedByOwnServer;
    } cases[] = {{"nothing changed here", false}, {"switched on through the window's own server", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile([](THostOpt &opt) {
            opt.fGeneral.fPort = 5650;
            opt.fRelixSettings.fUseRelix = false;
            opt.fRelixSettings.fRelixId.clear();
        });
        open();
        ASSERT_TRUE(statusReads(QStringLiteral("Ready for connection")));
        if (c.changedByOwnServer) {
            SettingsPeer peer(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_Config_Settings));
            TMyMessage done;
            ASSERT_TRUE(peer.request(ipc::Start, ipc::Done, done));
        }
        // Meanwhile the service stores its ID and switches the link on.
        writeFile([](THostOpt &opt) {
            opt.fRelixSettings.fUseRelix = true;
            opt.fRelixSettings.fRelixId = QStringLiteral("987654321");
        });
        typePort(6001);
        // Without a report, nothing answers a box: one would keep the
        // window from closing.
        auto box = std::make_shared<BoxSeen>();
        if (c.changedByOwnServer)
            answerNextBox(box);
        QTest::mouseClick(okButton(), Qt::LeftButton);
        ASSERT_TRUE(closedAccepted());
        if (c.changedByOwnServer) {
            EXPECT_EQ(box->text, QStringLiteral("The ID-server changes made in this window before the service "
                                                "started were not saved: the service keeps its own ID-server "
                                                "settings. Use \"Configure...\" to make them again."));
        }
        EXPECT_EQ(server.count(ipc::RelixSettings), 0);

        THostOpt stored;
        readFile(stored);
        EXPECT_EQ(stored.fGeneral.fPort, 6001);
        EXPECT_TRUE(stored.fRelixSettings.fUseRelix);
        EXPECT_EQ(stored.fRelixSettings.fRelixId, QStringLiteral("987654321"));
        delete fWindow.data();
    }
}

// A service killed while the window was open left its marker, which no
// longer beats: OK tells by the heartbeat that no service runs, and saves
// the ID-server section the window's own server changed. The window is not
// held while it watches the heartbeat.
TEST_F(SettingsWindow, AMarkerLeftByAKilledServiceKeepsNoChangeFromBeingSaved)
{
    writeFile([](THostOpt &opt) {
        opt.fGeneral.fPort = 5650;
        opt.fRelixSettings.fUseRelix = false;
        opt.fRelixSettings.fRelixId = QStringLiteral("111222333");
    });
    open();
    ASSERT_TRUE(statusReads(QStringLiteral("Connection not available")));
    {
        SettingsPeer peer(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_Config_Settings));
        TMyMessage done;
        ASSERT_TRUE(peer.request(ipc::Start, ipc::Done, done));
    }
    // The marker as a killed service leaves it: there, its beat stopped.
    const QString marker = TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent);
    kolvo::test::MarkerBlock stale;
    ASSERT_TRUE(stale.create(marker, 12345));
    ASSERT_TRUE(TAppInstanceThread::isMutexExists(marker));

    auto box = std::make_shared<BoxSeen>();
    answerNextBox(box);
    QElapsedTimer click;
    click.start();
    QTest::mouseClick(okButton(), Qt::LeftButton);
    EXPECT_LT(click.elapsed(), 1000);
    // While the heartbeat is watched the window answers, and OK waits.
    EXPECT_TRUE(fWindow->isVisible());
    EXPECT_FALSE(okButton()->isEnabled());
    ASSERT_TRUE(closedAccepted());
    EXPECT_FALSE(box->seen) << box->text.toStdString();
    THostOpt stored;
    readFile(stored);
    EXPECT_TRUE(stored.fRelixSettings.fUseRelix);
    EXPECT_EQ(stored.fRelixSettings.fRelixId, QStringLiteral("111222333"));
}

// The users button's group stays hidden, but its slot still carries an
// accepted list into the save and leaves the stored one alone on Cancel.
TEST_F(SettingsWindow, TheUserListIsSavedOnlyWhenItsDialogIsAccepted)
{
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        writeFile([](THostOpt &opt) { opt.fSecurity.fUserAccessList.clearItems(); });
        open();
        onNextModal<TfmSecUsers>([accept](TfmSecUsers *d) {
            auto *user = new TUserPwdAccessItem;
            user->fSid = QStringLiteral("{00000000-0000-4000-8000-000000000001}");
            user->fUserName = QStringLiteral("operator");
            user->fPassword = Hash;
            user->fAccessMask = 1;
            user->fActive = true;
            d->fAccessList.fItems.append(user);
            accept ? d->accept() : d->reject();
        });
        ASSERT_TRUE(QMetaObject::invokeMethod(fWindow.data(), "on_pbChangeUserPwd_clicked"));
        QTest::mouseClick(okButton(), Qt::LeftButton);
        ASSERT_TRUE(closedAccepted());

        THostOpt stored;
        readFile(stored);
        TUserPwdAccessItem *user = stored.fSecurity.fUserAccessList.getUserAccessByName(QStringLiteral("operator"));
        if (accept) {
            ASSERT_NE(user, nullptr);
            EXPECT_EQ(user->fPassword, Hash);
            EXPECT_EQ(user->fAccessMask, 1u);
        } else {
            EXPECT_EQ(user, nullptr);
        }
        delete fWindow.data();
    }
}

TEST_F(SettingsWindow, TheVersionLinkOpensTheAboutBox)
{
    writeFile([](THostOpt &) {});
    open();
    auto seen = std::make_shared<bool>(false);
    onNextModal<TAboutForm>([seen](TAboutForm *d) {
        *seen = true;
        d->reject();
    });
    emit form().lbVersion->linkActivated(QStringLiteral("about"));
    EXPECT_TRUE(*seen);
}
