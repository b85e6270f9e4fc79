// The small dialogs of the settings window in this process on the private
// display, driven by typing and clicks: the set-password checks, one
// ID-server entry and the ID-server list.

#include "window_test_env.h"

#include "host/records/host_opt_relix.h"
#include "ui/fm_server_add_edit.h"
#include "ui/fm_server_list.h"
#include "ui/fm_set_password.h"
#include "ui/ui_fm_server_add_edit.h"
#include "ui/ui_fm_server_list.h"
#include "ui/ui_fm_set_password.h"

#include <QAction>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace kolvo::test;

namespace {

// Every dialog here has a QDialogButtonBox, and the tests use this both to press OK and to check
// whether OK is enabled.
QPushButton *ok(QDialogButtonBox *box)
{
    return box->button(QDialogButtonBox::Ok);
}

// The returned pointer is the one appended to fServerList, so a test can later compare its fId, or
// hand it to the edit dialog, without searching the list.
THostOptRelixServerEntity *addEntry(THostOptRelix &relix, const QString &name, const QString &address, int port)
{
    auto *entry = new THostOptRelixServerEntity;
    entry->fHostName = name;
    entry->fHostAddress = address;
    entry->fPort = port;
    relix.fServerList.append(entry);
    return entry;
}

QStringList rowNames(QTreeWidget *tree)
{
    QStringList names;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        names << tree->topLevelItem(i)->text(0) + QLatin1Char('|') + tree->topLevelItem(i)->text(1);
    return names;
}

// Fills the next entry dialog and presses OK on it.
void fillNextEntry(const QString &address, const QString &name, int port)
{
    // The tests call this before they trigger the action that opens the entry dialog, so the
    // filler is ready when that dialog runs modally.
    onNextModal<TfmServerAddEdit>([=](TfmServerAddEdit *dialog) {
        QTest::keyClicks(dialog->ui->leAddress, address);
        // A null name leaves the name field alone, so it keeps following the address. A non-null
        // name replaces whatever the field holds. An empty address types nothing, so an edit can
        // change only the name and port.
        if (!name.isNull()) {
            dialog->ui->leName->clear();
            QTest::keyClicks(dialog->ui->leName, name);
        }
        // The port is set on the spin box directly rather than typed.
        dialog->ui->sbPort->setValue(port);
        QTest::mouseClick(ok(dialog->ui->buttonBox), Qt::LeftButton);
    });
}

} // namespace

TEST(SetPassword, ChecksInOrderAndReturnsThePasswordAsTyped)
{
    // One message shared by the repeated-symbol case, the ascending-sequence case and the
    // all-blank case.
    const QString weak = QStringLiteral(
        "Password cannot consist of the same symbol (e.g. \"1111\") or a simple sequence (e.g. \"1234\").");
    const struct
    {
        const char *typed;
        const char *retyped;
        QString message; // "" when the dialog accepts
    } cases[] = {
        {"ab", "abc", QStringLiteral("Passwords do not match.")},
        {"", "", QStringLiteral("Empty password is not allowed.")},
        {"abc", "abc", QStringLiteral("Password must be at least 4 characters long.")},
        {"1111", "1111", weak},
        {"1234", "1234", weak},
        {"    ", "    ", weak},
        {" pa55 w0rd ", " pa55 w0rd ", QString()},
    };
    // Each case gets a fresh dialog, so text left over from an earlier case cannot affect the
    // next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        TfmSetPassword dialog;
        EXPECT_EQ(dialog.ui->lePass1->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog.ui->lePass2->echoMode(), QLineEdit::Password);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        // The first value goes into lePass2 and the second into lePass1. fPassword and the text
        // left after an error are both compared with the lePass2 value.
        QTest::keyClicks(dialog.ui->lePass2, QString::fromLatin1(c.typed));
        QTest::keyClicks(dialog.ui->lePass1, QString::fromLatin1(c.retyped));
        // The message box handler is armed only when an error is expected. The box is shared so
        // the handler can record the title and text it saw.
        auto box = std::make_shared<BoxSeen>();
        if (!c.message.isEmpty())
            answerNextBox(box);
        // Pressing OK runs the checks in the order the cases list them. A mismatch is reported
        // before emptiness, and emptiness before length or weakness.
        QTest::mouseClick(ok(dialog.ui->buttonBox), Qt::LeftButton);
        if (c.message.isEmpty()) {
            EXPECT_FALSE(box->seen);
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            // The password comes back as typed, with its leading and trailing blanks, e.g. " pa55
            // w0rd ".
            EXPECT_EQ(dialog.fPassword, QString::fromLatin1(c.typed));
        } else {
            EXPECT_TRUE(box->seen);
            EXPECT_EQ(box->title, QStringLiteral("Error"));
            EXPECT_EQ(box->text, c.message);
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_TRUE(dialog.fPassword.isEmpty());
            EXPECT_EQ(dialog.ui->lePass2->text(), QString::fromLatin1(c.typed));
        }
    }
}

TEST(ServerEntry, NameFollowsTheAddressUntilTypedIntoAndMustNotBeBlank)
{
    TfmServerAddEdit dialog(nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("New server"));
    EXPECT_EQ(dialog.ui->lePinCode->echoMode(), QLineEdit::Password);
    // With no address there is no name yet, so OK starts disabled.
    EXPECT_FALSE(ok(dialog.ui->buttonBox)->isEnabled());
    QTest::keyClicks(dialog.ui->leAddress, QStringLiteral("10.0.0.7"));
    // While the name field is untouched, it copies every change to the address.
    EXPECT_EQ(dialog.ui->leName->text(), QStringLiteral("10.0.0.7"));
    EXPECT_TRUE(ok(dialog.ui->buttonBox)->isEnabled());

    // Blanks only: no name.
    dialog.ui->leName->selectAll();
    QTest::keyClicks(dialog.ui->leName, QStringLiteral("   "));
    EXPECT_FALSE(ok(dialog.ui->buttonBox)->isEnabled());
    QTest::keyClicks(dialog.ui->leName, QStringLiteral("lab"));
    QTest::keyClicks(dialog.ui->leAddress, QStringLiteral("9"));
    EXPECT_EQ(dialog.ui->leName->text(), QStringLiteral("   lab"));
    // Reset brings the port from 7000 back to 5655, the value checked below.
    dialog.ui->sbPort->setValue(7000);
    QTest::mouseClick(dialog.ui->pbReset, Qt::LeftButton);
    dialog.ui->gbUsePin->setChecked(true);
    QTest::keyClicks(dialog.ui->lePinCode, QStringLiteral("4711"));
    QTest::mouseClick(ok(dialog.ui->buttonBox), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.fServer.fHostName, QStringLiteral("   lab"));
    EXPECT_EQ(dialog.fServer.fHostAddress, QStringLiteral("10.0.0.79"));
    EXPECT_EQ(dialog.fServer.fPort, 5655);
    EXPECT_TRUE(dialog.fServer.fUsePin);
    EXPECT_EQ(dialog.fServer.fPin, QStringLiteral("4711"));
}

TEST(ServerEntry, AnExistingEntryKeepsItsIdAndItsNameFollowsTheAddress)
{
    THostOptRelix relix;
    THostOptRelixServerEntity *entry = addEntry(relix, QStringLiteral("old"), QStringLiteral("a.example"), 6000);
    TfmServerAddEdit dialog(entry);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The edit title names the entry as it was stored, "old".
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Edit server: old"));
    EXPECT_EQ(dialog.ui->sbPort->value(), 6000);
    // Even an entry that already has its own name takes the new address as its name once the
    // address is edited.
    dialog.ui->leAddress->clear();
    QTest::keyClicks(dialog.ui->leAddress, QStringLiteral("b"));
    EXPECT_EQ(dialog.ui->leName->text(), QStringLiteral("b"));
    QTest::mouseClick(ok(dialog.ui->buttonBox), Qt::LeftButton);
    // The edited copy keeps the stored entry's id, so saving updates that entry rather than adding
    // one.
    EXPECT_EQ(dialog.fServer.fId, entry->fId);
    EXPECT_EQ(dialog.fServer.fHostAddress, QStringLiteral("b"));
}

class ServerList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A visible owner window gives the list dialog a parent to centre on and a context for the
        // timer in run.
        fOwner.resize(400, 300);
        fOwner.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&fOwner));
    }
    // Runs the list modally; act drives it while it runs.
    int run(TfmServerList &list, std::function<void()> act)
    {
        // A zero-delay timer fires only once showModal has entered its event loop, so act runs
        // while the list is modal. The list is captured by reference and act by value.
        QTimer::singleShot(0, &fOwner, [&list, act] {
            pumpShown(list);
            act();
        });
        // The tests read this result as 1 for OK and 0 for Cancel or close.
        return list.showModal();
    }
    static void pumpShown(TfmServerList &list)
    {
        // fDialog is the real window behind the wrapper. It must be exposed before clicks reach
        // it.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(list.fDialog.data()));
    }
    static void clickOk(TfmServerList &list)
    {
        QTest::mouseClick(ok(list.ui->buttonBox), Qt::LeftButton);
    }
    QWidget fOwner;
};

TEST_F(ServerList, OkUntouchedReturnsOneUnmodifiedAndAnUnknownSelectionSavesEmpty)
{
    THostOptRelix relix;
    addEntry(relix, QStringLiteral("lab"), QStringLiteral("10.0.0.7"), 5655);
    // This id matches no entry in the list.
    relix.fSelectedServerId = QStringLiteral("{00000000-0000-0000-0000-000000000001}");
    TfmServerList list(relix, &fOwner);
    int result = run(list, [&] {
        EXPECT_EQ(rowNames(list.ui->twServers),
                  (QStringList{QStringLiteral("Default server|default"), QStringLiteral("lab|10.0.0.7:5655")}));
        // An unknown selection makes the default row current. On the default row, Edit and Remove
        // are disabled.
        EXPECT_EQ(list.ui->twServers->currentItem(), list.ui->twServers->topLevelItem(0));
        EXPECT_FALSE(list.ui->actEditServer->isEnabled());
        EXPECT_FALSE(list.ui->actRemoveServer->isEnabled());
        clickOk(list);
    });
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(list.fModified);
    // OK on the default row stores an empty selection, replacing the unknown id.
    EXPECT_EQ(list.fRelixSettings.fSelectedServerId, QString());
    EXPECT_EQ(list.windowTitle(), QStringLiteral("Server list"));
}

TEST_F(ServerList, AddEditRemoveAndSelect)
{
    THostOptRelix relix;
    TfmServerList list(relix, &fOwner);
    QString addedId;
    int result = run(list, [&] {
        fillNextEntry(QStringLiteral("127.0.0.1"), QString(), 7001);
        list.ui->actAddServer->trigger();
        ASSERT_EQ(list.fRelixSettings.fServerList.size(), 1);
        addedId = list.fRelixSettings.fServerList[0]->fId;
        EXPECT_EQ(list.ui->twServers->currentItem()->text(0), QStringLiteral("127.0.0.1"));
        EXPECT_TRUE(list.ui->actEditServer->isEnabled());

        // Double click (activation) on an entry edits it.
        fillNextEntry(QString(), QStringLiteral("mine"), 7002);
        QTreeWidgetItem *row = list.ui->twServers->currentItem();
        // Emitting itemActivated stands in for a double click on the row.
        emit list.ui->twServers->itemActivated(row, 0);
        // The edited entry is the second row, after the default row.
        EXPECT_EQ(rowNames(list.ui->twServers).value(1), QStringLiteral("mine|127.0.0.1:7002"));
        EXPECT_EQ(list.ui->twServers->currentItem()->text(0), QStringLiteral("mine"));

        // A second entry, then remove it: the default row becomes current.
        fillNextEntry(QStringLiteral("127.0.0.2"), QString(), 7003);
        list.ui->actAddServer->trigger();
        auto box = std::make_shared<BoxSeen>();
        // The removal runs only when the confirmation is answered Yes.
        answerNextBox(box, QMessageBox::Yes);
        list.ui->actRemoveServer->trigger();
        EXPECT_EQ(box->title, QStringLiteral("Attention"));
        EXPECT_EQ(box->text, QStringLiteral("Are you sure you want to remove \"127.0.0.2\" from the list?"));
        EXPECT_EQ(list.fRelixSettings.fServerList.size(), 1);
        EXPECT_EQ(list.ui->twServers->currentItem(), list.ui->twServers->topLevelItem(0));

        // Activating the default row does nothing.
        emit list.ui->twServers->itemActivated(list.ui->twServers->topLevelItem(0), 0);
        // The pause gives any dialog the activation might open time to appear. The list itself
        // must still be the active modal widget.
        QTest::qWait(300);
        EXPECT_EQ(QApplication::activeModalWidget(), list.fDialog.data());

        // Selecting the remaining entry before OK makes its id the saved selection.
        list.ui->twServers->setCurrentItem(list.ui->twServers->topLevelItem(1));
        clickOk(list);
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(list.fModified);
    EXPECT_EQ(list.fRelixSettings.fSelectedServerId, addedId);
    EXPECT_EQ(list.fRelixSettings.fServerList[0]->fPort, 7002);
}

TEST_F(ServerList, RemoveAnsweredNoKeepsTheEntryAndCancelReturnsZero)
{
    THostOptRelix relix;
    THostOptRelixServerEntity *entry = addEntry(relix, QStringLiteral("lab"), QStringLiteral("h"), 1);
    // Selecting the entry's id makes its row current when the list opens, so Remove acts on it.
    relix.fSelectedServerId = entry->fId;
    TfmServerList list(relix, &fOwner);
    int result = run(list, [&] {
        EXPECT_EQ(list.ui->twServers->currentItem()->text(0), QStringLiteral("lab"));
        auto box = std::make_shared<BoxSeen>();
        answerNextBox(box, QMessageBox::No);
        list.ui->actRemoveServer->trigger();
        EXPECT_TRUE(box->seen);
        EXPECT_EQ(list.fRelixSettings.fServerList.size(), 1);
        QTest::mouseClick(list.ui->buttonBox->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    });
    EXPECT_EQ(result, 0);
}

TEST(MainWindowDialog, CentresOnItsParentOrOnTheScreenWithoutOne)
{
    const QRect parent(100, 50, 400, 300);
    // Centring works out as x = 100 + (400 - 200) / 2 = 200 and y = 50 + (300 - 101) / 2 = 50 + 99
    // = 149, because integer division drops the odd pixel.
    EXPECT_EQ(TMainWindowDialog::centredOn(parent, QSize(200, 101)), QRect(200, 149, 200, 101));

    THostOptRelix relix;
    TfmServerList list(relix, nullptr);
    QRect placed;
    // This timer has no context object, so it fires from showModal's loop. Closing the wrapper
    // there ends showModal with 0.
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(list.fDialog.data()));
        placed = list.fDialog->geometry();
        list.close();
    });
    EXPECT_EQ(list.showModal(), 0);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // With no parent, the dialog centres on the primary screen's available area, within 2 pixels.
    EXPECT_NEAR(placed.center().x(), screen.center().x(), 2);
    EXPECT_NEAR(placed.center().y(), screen.center().y(), 2);
}

TEST(MainWindowDialog, TheWindowOutlivesAWrapperWhoseParentGoes)
{
    // The owner is allocated on the heap so it can be deleted while the wrapper is still in scope.
    auto *owner = new QWidget;
    owner->show();
    THostOptRelix relix;
    {
        TfmServerList list(relix, owner);
        QTimer::singleShot(0, [&] { list.close(); });
        list.showModal();
        // The wrapper goes with its parent; the window on this stack stays.
        delete owner;
        EXPECT_EQ(list.parentWidget(), nullptr);
    }
    // Posted deferred deletions are processed here, so objects queued with deleteLater are deleted
    // before the test ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
