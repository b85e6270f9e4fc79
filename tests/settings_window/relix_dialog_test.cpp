// The ID-connection dialog against a settings server written from the
// settings-IPC codes: which request each action sends, what the dialog
// shows from the status, and the warnings when a reply does not come.

#include "../settings_ipc/settings_peer.h"
#include "debug_lines.h"
#include "test_env.h"
#include "window_test_env.h"

#include "common/app_instance_thread.h"
#include "common/common_utils.h"
#include "host/records/host_opt_relix.h"
#include "relix/relix_settings_codes.h"
#include "ui/fm_relix.h"
#include "ui/fm_server_list.h"
#include "ui/ui_fm_relix.h"
#include "ui/ui_fm_server_list.h"

#include <QAction>
#include <QClipboard>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <atomic>

using namespace kolvo::test;
namespace ipc = TSettingsIpc;

namespace {

// Upper bound for every wait on the dialog in this file.
constexpr int UiWaitMs = 10000;
// Nine digits; tests that check the display expect groups of three joined by dashes, as with
// "987-654-321".
const QString Id = QStringLiteral("123456789");

// The state a scripted server keeps between requests.
struct ServerState
{
    // Taken by the server script for each request and by test bodies that read or preset the
    // state.
    QMutex lock;
    QString relixId = Id;
    bool on = true;
    THostOptRelix stored; // what 130 returns and 60 replaces
};

// Builds a reply with a code, optional data and intParam; the other Reply fields keep their
// defaults, so there is no delay.
ScriptedSettingsServer::Reply reply(int code, const QByteArray &data = {}, qint64 intParam = 0)
{
    ScriptedSettingsServer::Reply r;
    r.code = code;
    r.data = data;
    r.intParam = intParam;
    return r;
}

class RelixDialog : public ::testing::Test
{
protected:
    // The dialog finds this server under the config-settings name, so listening here routes all
    // its requests to the script. The config marker must exist for that role.
    void SetUp() override
    {
        fEnv.applyToThisProcess();
        fMarker = std::make_unique<ConfigMarker>();
        ASSERT_TRUE(fMarker->exists());
        ASSERT_TRUE(fServer.listen(TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_Config_Settings)));
    }
    // fDialog is a QPointer, so a dialog a test already deleted is null here and delete does
    // nothing. Posted deferred deletes are flushed so they do not spill into the next test.
    void TearDown() override
    {
        delete fDialog.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A server that behaves as the real one does, on fState.
    void answerLikeAServer(bool answerDone = true)
    {
        fServer.setScript([this, answerDone](const ScriptedSettingsServer::Request &r) {
            std::vector<ScriptedSettingsServer::Reply> out;
            QMutexLocker lock(&fState.lock);
            switch (r.code) {
            case ipc::GetStatus: {
                // With no current server, the status carries an empty address and port 0. With an
                // empty stored section the dialog reads "Server: Default".
                THostOptRelixServerEntity *entry = fState.stored.getCurrentServer();
                out.push_back(reply(ipc::GetStatus,
                                    statusData(fState.relixId, fState.on, entry ? entry->fHostAddress : QString(),
                                               entry ? entry->fPort : 0)));
                break;
            }
            case ipc::Start:
            case ipc::NewIdAndStart:
                fState.on = true;
                if (r.code == ipc::NewIdAndStart)
                    fState.relixId = QStringLiteral("987654321");
                if (answerDone)
                    out.push_back(reply(ipc::Done));
                break;
            case ipc::Stop:
                fState.on = false;
                break;
            case ipc::RelixSettings: {
                QByteArray section;
                fState.stored.serialize(section);
                // The request's intParam is echoed in the reply, so the reply carries the number
                // of the request it answers.
                out.push_back(reply(ipc::RelixSettings, section, r.intParam));
                break;
            }
            case ipc::StoreRelixSettings:
                // The stored section is replaced whole by what the dialog sent; later
                // RelixSettings requests return it.
                fState.stored.unSerialize(r.data);
                out.push_back(reply(ipc::Done));
                break;
            default:
                break;
            }
            return out;
        });
    }
    void open()
    {
        // Shown without exec so the test keeps control of the event loop.
        fDialog = new TfmRelix;
        fDialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fDialog.data()));
    }
    Ui_TfmRelix &form() { return *fDialog->ui; }
    bool shows(const QString &id)
    {
        // tbAdvanced becomes enabled with the first status, so this waits for a status that
        // carries the given ID, not only for the text.
        return pumpUntil([&] { return form().leId->text() == id && form().tbAdvanced->isEnabled(); }, UiWaitMs);
    }
    // Opens the server list through the dialog's action and drives it.
    void onServerList(std::function<void(TfmServerList *)> act)
    {
        // The handler must be registered before the trigger, because the list runs modally.
        onNextServerList(act);
        form().actSelectIdServer->trigger();
    }

    IsolatedEnv fEnv;
    std::unique_ptr<ConfigMarker> fMarker;
    ServerState fState;
    ScriptedSettingsServer fServer;
    QPointer<TfmRelix> fDialog;
};

} // namespace

// A server that never answers, then one that does, both with no ID and the link off.
TEST_F(RelixDialog, BeforeAnyReplyAndWithoutAnId)
{
    {
        QMutexLocker lock(&fState.lock);
        fState.relixId.clear();
        fState.on = false;
    }
    // With no replies, the dialog must still open on its placeholders: "-" for the ID, tbAdvanced
    // off, Get New ID hidden.
    fServer.setScript([](const ScriptedSettingsServer::Request &) { return std::vector<ScriptedSettingsServer::Reply>{}; });
    open();
    EXPECT_EQ(fDialog->windowTitle(), QStringLiteral("Relix"));
    EXPECT_EQ(form().leId->text(), QStringLiteral("-"));
    EXPECT_FALSE(form().tbAdvanced->isEnabled());
    EXPECT_TRUE(form().pbGetNewId->isHidden());

    // Swapping the script to a real server lets the next status arrive. An empty ID then shows Get
    // New ID and hides the ID text and Copy.
    answerLikeAServer();
    ASSERT_TRUE(pumpUntil([&] { return !form().pbGetNewId->isHidden(); }, UiWaitMs));
    EXPECT_TRUE(form().pnIdText->isHidden());
    EXPECT_TRUE(form().pnCopy->isHidden());
    EXPECT_EQ(form().lbStatus->text(), QStringLiteral("Status: Not configured"));
    EXPECT_EQ(form().lbServer->text(), QStringLiteral("Server: Default"));

    // Get New ID: the button stays disabled until the next status.
    QTest::mouseClick(form().pbGetNewId, Qt::LeftButton);
    EXPECT_FALSE(form().pbGetNewId->isEnabled());
    EXPECT_FALSE(form().actGetNewId->isEnabled());
    ASSERT_TRUE(shows(QStringLiteral("987-654-321")));
    EXPECT_TRUE(form().actGetNewId->isEnabled());
    // Status polls do not appear in actionCodes, so the single NewIdAndStart is the only request
    // the click caused.
    EXPECT_EQ(fServer.actionCodes(), std::vector<int>{ipc::NewIdAndStart});
}

TEST_F(RelixDialog, EachActionSendsItsCode)
{
    answerLikeAServer();
    open();
    ASSERT_TRUE(shows(TCommonUtils::decorateRelix(Id)));
    EXPECT_FALSE(form().actTurnOn->isEnabled());
    EXPECT_TRUE(form().actTurnOff->isEnabled());
    EXPECT_EQ(form().lbStatus->text(), QStringLiteral("Status: Ready for connection"));

    // Each trigger is followed by a wait for the opposite action to be enabled, which only a new
    // status after the request brings.
    form().actTurnOff->trigger();
    ASSERT_TRUE(pumpUntil([&] { return form().actTurnOn->isEnabled(); }, UiWaitMs));
    EXPECT_FALSE(form().actTurnOff->isEnabled());
    EXPECT_EQ(form().lbStatus->text(), QStringLiteral("Status: Turned off"));

    form().actTurnOn->trigger();
    ASSERT_TRUE(pumpUntil([&] { return form().actTurnOff->isEnabled(); }, UiWaitMs));

    form().actGetNewId->trigger();
    EXPECT_FALSE(form().actGetNewId->isEnabled());
    ASSERT_TRUE(shows(QStringLiteral("987-654-321")));
    EXPECT_TRUE(form().actGetNewId->isEnabled());

    // "Copy" copies the ID as shown.
    emit form().lbCopy->linkActivated(QStringLiteral("111"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("987-654-321"));

    // The recorded order must match the order of the triggers.
    EXPECT_EQ(fServer.actionCodes(), (std::vector<int>{ipc::Stop, ipc::Start, ipc::NewIdAndStart}));
}

TEST_F(RelixDialog, TheServerListOpensOnTheStoredSectionAndSendsOnlyChanges)
{
    {
        QMutexLocker lock(&fState.lock);
        // One stored entry; the list shows two rows for it, and choosing row 1 selects this entry.
        auto *entry = new THostOptRelixServerEntity;
        entry->fHostName = QStringLiteral("lab");
        entry->fHostAddress = QStringLiteral("10.0.0.7");
        fState.stored.fServerList.append(entry);
        fState.stored.fRelixId = Id;
        fState.stored.fUseRelix = true;
    }
    answerLikeAServer();
    open();
    ASSERT_TRUE(shows(TCommonUtils::decorateRelix(Id)));

    // Untouched: nothing goes out.
    std::atomic<bool> shown{false};
    onServerList([&](TfmServerList *list) {
        shown = true;
        EXPECT_EQ(list->ui->twServers->topLevelItemCount(), 2);
        QTest::mouseClick(list->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    ASSERT_TRUE(pumpUntil([&] { return shown.load(); }, UiWaitMs));
    // Gives a stray StoreRelixSettings time to arrive before the count is checked.
    QTest::qWait(500);
    // Opening the list fetches the section; closing it unchanged sends nothing else.
    EXPECT_EQ(fServer.actionCodes(), std::vector<int>{ipc::RelixSettings});

    // Only the chosen row changes: the section goes out with it (code 60).
    shown = false;
    onServerList([&](TfmServerList *list) {
        shown = true;
        list->ui->twServers->setCurrentItem(list->ui->twServers->topLevelItem(1));
        QTest::mouseClick(list->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    ASSERT_TRUE(pumpUntil([&] { return fServer.count(ipc::StoreRelixSettings) == 1; }, UiWaitMs));
    // The entry's port was never set, yet the server reads 5655: the default port the entry
    // carries.
    ASSERT_TRUE(pumpUntil([&] { return form().lbServer->text() == QStringLiteral("Server: 10.0.0.7:5655"); },
                          UiWaitMs));
    // The lock is held for the rest of the test while the stored section is inspected.
    QMutexLocker lock(&fState.lock);
    ASSERT_EQ(fState.stored.fServerList.size(), 1);
    // After the store, the section holds only the chosen entry and selects it, while the ID is
    // kept.
    EXPECT_EQ(fState.stored.fSelectedServerId, fState.stored.fServerList[0]->fId);
    EXPECT_EQ(fState.stored.fRelixId, Id);
}

TEST_F(RelixDialog, AMissingOrFailedReplyIsWarnedAbout)
{
    // Each case's error text, and how soon the box may come. The 4500 ms minimum shows the
    // no-reply warning waits for a timeout; a Failed reply warns at once, with its stringParam in
    // the text.
    const struct
    {
        const char *what;
        int replyDelayMs; // -1: never
        int replyCode;
        QString text;
        int minMs;
    } cases[] = {
        {"no reply", -1, 0, QStringLiteral("The settings server did not answer; the change may not have been made."),
         4500},
        {"refused", 0, ipc::Failed, QStringLiteral("The change was not made: the settings could not be saved"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // c is captured by reference; it stays valid for the cases run inside this loop, where the
        // script is replaced at the top of each one.
        fServer.setScript([&c](const ScriptedSettingsServer::Request &r) {
            std::vector<ScriptedSettingsServer::Reply> out;
            // The link is reported off, so Turn On is enabled for the trigger below.
            if (r.code == ipc::GetStatus)
                out.push_back(reply(ipc::GetStatus, statusData(Id, false)));
            else if (r.code == ipc::Start && c.replyDelayMs >= 0) {
                // Both cases attach the same stringParam, so only the refused case's text, which
                // quotes it, depends on it.
                auto failed = reply(c.replyCode);
                failed.stringParam = QStringLiteral("the settings could not be saved");
                out.push_back(failed);
            }
            return out;
        });
        open();
        ASSERT_TRUE(shows(TCommonUtils::decorateRelix(Id)));
        auto box = std::make_shared<BoxSeen>();
        // Installed before the trigger, so the warning box is recorded and answered whenever it
        // appears.
        answerNextBox(box);
        form().actTurnOn->trigger();
        ASSERT_TRUE(pumpUntil([&] { return box->seen; }, UiWaitMs));
        EXPECT_EQ(box->title, QStringLiteral("Error"));
        EXPECT_EQ(box->text, c.text);
        EXPECT_GE(box->afterMs, c.minMs);
        // Example for the no-reply case: a box at 5000 ms passes, since 4500 <= 5000 < 8000.
        EXPECT_LT(box->afterMs, 8000);
        // Deleting here nulls fDialog, so the next case opens a fresh dialog and TearDown does not
        // delete twice.
        delete fDialog.data();
    }
}

TEST_F(RelixDialog, AServerListReplyAfterItsTimeOutOpensNothing)
{
    fServer.setScript([](const ScriptedSettingsServer::Request &r) {
        std::vector<ScriptedSettingsServer::Reply> out;
        if (r.code == ipc::GetStatus)
            out.push_back(reply(ipc::GetStatus, statusData(Id, true)));
        else if (r.code == ipc::RelixSettings) {
            QByteArray section;
            THostOptRelix().serialize(section);
            auto late = reply(ipc::RelixSettings, section, r.intParam);
            // The section is sent 6000 ms after the request, later than the dialog waits before
            // warning.
            late.delayMs = 6000;
            out.push_back(late);
        }
        return out;
    });
    open();
    ASSERT_TRUE(shows(TCommonUtils::decorateRelix(Id)));
    auto box = std::make_shared<BoxSeen>();
    answerNextBox(box);
    form().actSelectIdServer->trigger();
    ASSERT_TRUE(pumpUntil([&] { return box->seen; }, UiWaitMs));
    EXPECT_EQ(box->text, QStringLiteral("The settings server did not answer; the server list cannot be opened."));
    // The late section arrives and is dropped: no list opens.
    std::atomic<bool> opened{false};
    // If a list opened anyway, the handler would record it and close it so the test does not hang.
    onNextServerList([&](TfmServerList *list) {
        opened = true;
        list->close();
    }, 3000);
    // Time for the late section to arrive and be handled before the checks.
    QTest::qWait(3000);
    EXPECT_FALSE(opened.load());
    // No list opened, so nothing was saved back either.
    EXPECT_EQ(fServer.count(ipc::StoreRelixSettings), 0);
}

// Escape at 0, 50 and 100 ms after exec starts, then the dialog is deleted while its own requests
// may still be pending.
TEST_F(RelixDialog, EscapeRightAfterOpeningLeavesNothingBehind)
{
    answerLikeAServer();
    for (int i = 0; i < 3; ++i) {
        auto *dialog = new TfmRelix;
        // The dialog is the timer's context object, so Qt drops the one-shot if the dialog is
        // destroyed first.
        QTimer::singleShot(50 * i, dialog, [dialog] { QTest::keyClick(dialog, Qt::Key_Escape); });
        EXPECT_EQ(dialog->exec(), QDialog::Rejected);
        delete dialog;
    }
    // The one-shots of the deleted dialogs would have run by now.
    QTest::qWait(800);
    // Nothing to check: the test passes if nothing crashed during the wait.
    SUCCEED();
}

TEST_F(RelixDialog, ClosingWritesItsDebugLineAndCloses)
{
    answerLikeAServer();
    open();
    // Captures the "kolvo.ui" category for the duration of this scope.
    DebugLines lines("kolvo.ui");
    EXPECT_TRUE(fDialog->close());
    EXPECT_FALSE(fDialog->isVisible());
    // Closing writes exactly one line, "closeEvent".
    EXPECT_EQ(DebugLines::sLines(), std::vector<QString>{QStringLiteral("closeEvent")});
}

// Debug lines are off unless asked for: the same close writes none under the
// rules a role starts with.
TEST_F(RelixDialog, ClosingWritesNoDebugLineByDefault)
{
    answerLikeAServer();
    open();
    DebugLines lines("kolvo.ui", DebugLines::Rules::AsStarted);
    EXPECT_TRUE(fDialog->close());
    EXPECT_FALSE(fDialog->isVisible());
    EXPECT_TRUE(DebugLines::sLines().empty()) << DebugLines::sLines().front().toStdString();
}
