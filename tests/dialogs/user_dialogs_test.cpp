// The user list and user entry dialogs in this process, driven by clicks and
// typing: new users take the settings file's permission choices, the
// password rules, the rights shown per user, and add, edit and remove on
// the dialog's copy of the list.

#include "dialog_driver.h"
#include "test_env.h"

#include "host/records/host_opt.h"
#include "ui/fm_add_edit_user_pwd.h"
#include "ui/fm_sec_users.h"
#include "ui/ui_fm_add_edit_user_pwd.h"
#include "ui/ui_fm_sec_users.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace kolvo::test;

namespace {

// The exact text the list dialog shows when a name is already in use, compared in the add and the
// edit test.
const char *const UserTaken = "User with this name already exists.";

class UserDialogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The directory is made first, so writeSettings can save into it.
        fEnv.applyToThisProcess();
        ASSERT_TRUE(QDir().mkpath(fEnv.settingsDir()));
        fSavedDefault = TOptBase::fDefaultFileName;
        // The static default file name is saved, then redirected to the isolated settings file, so
        // both the dialogs and writeSettings use that file; TearDown puts it back.
        TOptBase::fDefaultFileName = fEnv.settingsDir() + QLatin1Char('/') + THostOpt::OptionsFileName;
    }
    void TearDown() override { TOptBase::fDefaultFileName = fSavedDefault; }

    // A user as the settings file would hold it.
    static TUserPwdAccessItem *user(const QString &name, quint32 mask, const QString &password = QString())
    {
        // The password field is stored as given, so an edit test can check that an untouched hash
        // such as "feedbeef" is kept.
        auto *u = new TUserPwdAccessItem;
        u->fUserName = name;
        u->fAccessMask = mask;
        u->fActive = true;
        u->fPassword = password;
        return u;
    }

    // Types into the entry dialog the watch hands over, then clicks OK.
    static void fillEntry(TfmAddEditUserPwd *d, const QString &name, const QString &password,
                          const QString &confirm)
    {
        // A null name leaves the field as it is; any other name, even an empty one, first clears
        // the field by selecting all and pressing Backspace, then types.
        if (!name.isNull()) {
            d->ui->leUserName->selectAll();
            QTest::keyClick(d->ui->leUserName, Qt::Key_Backspace);
            QTest::keyClicks(d->ui->leUserName, name);
        }
        QTest::keyClicks(d->ui->lePassword, password);
        QTest::keyClicks(d->ui->leConfirmPassword, confirm);
        // When OK leads to a message box, this click returns only after a watch has closed that
        // box.
        QTest::mouseClick(okButton(d->ui->dbxFooter), Qt::LeftButton);
    }

    // Adds a user through the list dialog's Add button.
    static void addThroughDialog(TfmSecUsers &users, const QString &name, const QString &password)
    {
        // The watch copies name and password, because it runs later inside the entry dialog's
        // modal loop, which the Add click below blocks on.
        auto entry = whenShown<TfmAddEditUserPwd>([=](TfmAddEditUserPwd *d) { fillEntry(d, name, password, password); });
        QTest::mouseClick(users.ui->pbAddUser, Qt::LeftButton);
        EXPECT_TRUE(entry->ran);
    }

    static QStringList names(TUserPwdAccessList &list)
    {
        QStringList out;
        for (TUserPwdAccessItem *u : list.fItems)
            out << u->fUserName;
        return out;
    }

    static std::vector<bool> rightsShown(TfmSecUsers &users)
    {
        // Gives one entry per row of lwRights, true when that row is ticked, in row order.
        std::vector<bool> out;
        for (int i = 0; i < users.ui->lwRights->count(); ++i)
            out.push_back(users.ui->lwRights->item(i)->checkState() == Qt::Checked);
        return out;
    }

    void writeSettings(bool ask, bool allow, bool loggedOn, int intervalMs)
    {
        // save(true) writes to the redirected default file, so dialogs made afterwards read these
        // choices.
        THostOpt opt;
        opt.fSecurity.fUserPermissionsAsk = ask;
        opt.fSecurity.fUserPermissionsAllowDefault = allow;
        opt.fSecurity.fUserPermissionsOnlyIfUserLoggedOn = loggedOn;
        opt.fSecurity.fUserPermissionsInterval = intervalMs;
        ASSERT_TRUE(opt.save(true));
    }

    IsolatedEnv fEnv;
    QString fSavedDefault;
};

} // namespace

TEST_F(UserDialogs, NewUserStartsFromTheFileAndStoresTheIntervalInMilliseconds)
{
    // The file holds an interval of 10, but the spin box shows 5, and OK stores that 5 as 5000,
    // the value times 1000.
    writeSettings(true, true, true, 10);
    TfmAddEditUserPwd entry(nullptr, nullptr);
    EXPECT_EQ(entry.windowTitle(), QStringLiteral("Kolvo Host - Configuration"));
    EXPECT_FALSE(entry.fEdit);
    // A new entry gets its own sid, which starts with '{'.
    EXPECT_TRUE(entry.fItem.fSid.startsWith(QLatin1Char('{')));
    EXPECT_TRUE(entry.ui->gbAskUserPermission->isChecked());
    EXPECT_TRUE(entry.ui->rbAutoAllowConnection->isChecked());
    EXPECT_FALSE(entry.ui->rbAutoDenyConnection->isChecked());
    EXPECT_TRUE(entry.ui->cbOnlyIfUserLoggedOn->isChecked());
    EXPECT_EQ(entry.ui->sbInterval->value(), 5);
    // Every password field hides what is typed.
    EXPECT_EQ(entry.ui->lePassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(entry.ui->leConfirmPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(entry.ui->lePassword->placeholderText().isEmpty());

    entry.show();
    // The name and the password keep their spaces: " ann " is stored as typed, and the password is
    // stored as its hash.
    fillEntry(&entry, QStringLiteral(" ann "), QStringLiteral("a b c d"), QStringLiteral("a b c d"));
    EXPECT_EQ(entry.result(), QDialog::Accepted);
    EXPECT_EQ(entry.fItem.fUserName, QStringLiteral(" ann ")); // as typed
    EXPECT_EQ(entry.fItem.fPassword, THostOptSecurity::makePasswordHash(QStringLiteral("a b c d")));
    EXPECT_EQ(entry.fItem.fUserPermissionsInterval, 5000);
    EXPECT_TRUE(entry.fItem.fUserPermissionsAsk);
    EXPECT_TRUE(entry.fItem.fUserPermissionsAllowDefault);
    EXPECT_TRUE(entry.fItem.fUserPermissionsOnlyIfUserLoggedOn);
}

TEST_F(UserDialogs, OkFollowsNameAndPasswordsAndBadPasswordsAreRefusedInOrder)
{
    struct Case
    {
        const char *name;
        const char *password;
        const char *confirm;
        bool okEnabled;
        // The first three cases keep OK disabled: an empty password, a blank name, or two
        // passwords that differ. The others enable OK, and the check that runs on the click then
        // refuses "abc" for length before it ever judges security.
        const char *refusal; // null: accepted
    } cases[] = {
        {"bob", "", "", false, nullptr},
        {"  ", "abcd9", "abcd9", false, nullptr},
        {"bob", "abcd9", "abcd8", false, nullptr},
        {"bob", "abc", "abc", true, "Password must be at least 4 characters long!"},
        {"bob", "1111", "1111", true, "Password is not secure enough!"},
        {"bob", "1234", "1234", true, "Password is not secure enough!"},
        {"bob", "    ", "    ", true, "Password is not secure enough!"},
        {"bob", "x y z", "x y z", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password + "/" + c.confirm);
        TfmAddEditUserPwd entry(nullptr, nullptr);
        entry.show();
        QTest::keyClicks(entry.ui->leUserName, QString::fromLatin1(c.name));
        QTest::keyClicks(entry.ui->lePassword, QString::fromLatin1(c.password));
        QTest::keyClicks(entry.ui->leConfirmPassword, QString::fromLatin1(c.confirm));
        QPushButton *ok = okButton(entry.ui->dbxFooter);
        EXPECT_EQ(ok->isEnabled(), c.okEnabled);
        if (!c.okEnabled)
            continue;
        // The watch is set before the click, because a refusal box is modal and the click returns
        // only once answerBox has closed it.
        auto box = answerBox();
        QTest::mouseClick(ok, Qt::LeftButton);
        QTest::qWait(100);
        if (c.refusal) {
            EXPECT_TRUE(box->seen);
            EXPECT_EQ(box->title, QStringLiteral("Error"));
            EXPECT_EQ(box->icon, QMessageBox::Warning);
            EXPECT_EQ(box->text, QString::fromLatin1(c.refusal));
            EXPECT_TRUE(entry.isVisible()); // stays open with what was typed
        } else {
            // No box came up here; box goes out of scope at the end of this pass, so the pending
            // watch stops at its next tick instead of meeting a later case's box.
            EXPECT_FALSE(box->seen);
            EXPECT_EQ(entry.result(), QDialog::Accepted);
            EXPECT_EQ(entry.fItem.fPassword, THostOptSecurity::makePasswordHash(QString::fromLatin1(c.password)));
        }
    }
}

TEST_F(UserDialogs, MismatchIsNamedBeforeLength)
{
    // OK stays disabled on a mismatch; the check itself still names it
    // before anything else.
    TfmAddEditUserPwd entry(nullptr, nullptr);
    entry.show();
    // Here the passwords are "ab" and "a", so they differ in length and both are shorter than 4.
    QTest::keyClicks(entry.ui->lePassword, QStringLiteral("ab"));
    QTest::keyClicks(entry.ui->leConfirmPassword, QStringLiteral("a"));
    auto box = answerBox();
    // checkPassword is called directly, because OK is disabled while the passwords differ; it
    // opens a modal box that answerBox reads and closes.
    EXPECT_FALSE(entry.checkPassword());
    EXPECT_EQ(box->text, QStringLiteral("Passwords do not match!"));
    // Two Backspaces empty the password and one empties the confirmation, so the two now match and
    // are both empty.
    QTest::keyClick(entry.ui->lePassword, Qt::Key_Backspace);
    QTest::keyClick(entry.ui->lePassword, Qt::Key_Backspace);
    QTest::keyClick(entry.ui->leConfirmPassword, Qt::Key_Backspace);
    // A fresh watch is needed, because the first one has already run and stopped.
    box = answerBox();
    EXPECT_FALSE(entry.checkPassword());
    EXPECT_EQ(box->text, QStringLiteral("Empty password is not allowed!"));
}

TEST_F(UserDialogs, AnUntouchedPasswordKeepsItsHashAndOkNeedsNoName)
{
    // The stored interval 60000 must show as 60 in the spin box and come back as 60000 on OK.
    std::unique_ptr<TUserPwdAccessItem> stored(user(QStringLiteral("carl"), 3, QStringLiteral("feedbeef")));
    stored->fUserPermissionsInterval = 60000;
    {
        TfmAddEditUserPwd entry(stored.get(), nullptr);
        EXPECT_TRUE(entry.fEdit);
        EXPECT_EQ(entry.ui->lePassword->placeholderText(), QStringLiteral("<Password>"));
        EXPECT_EQ(entry.ui->leConfirmPassword->placeholderText(), QStringLiteral("<Password>"));
        EXPECT_EQ(entry.ui->sbInterval->value(), 60);
        entry.show();
        // The name is cleared on purpose: in an edit OK stays enabled without a name, and the
        // empty password fields with the "<Password>" placeholder keep the stored hash.
        entry.ui->leUserName->selectAll();
        QTest::keyClick(entry.ui->leUserName, Qt::Key_Backspace);
        QPushButton *ok = okButton(entry.ui->dbxFooter);
        EXPECT_TRUE(ok->isEnabled());
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_EQ(entry.result(), QDialog::Accepted);
        EXPECT_EQ(entry.fItem.fPassword, QStringLiteral("feedbeef"));
        EXPECT_EQ(entry.fItem.fSid, stored->fSid);
        EXPECT_EQ(entry.fItem.fAccessMask, 3u);
        EXPECT_EQ(entry.fItem.fUserPermissionsInterval, 60000);
    }
    // Typing a password drops both placeholders, and both fields must agree.
    TfmAddEditUserPwd entry(stored.get(), nullptr);
    entry.show();
    // One typed character in the password alone makes the two fields differ, so OK turns disabled.
    QTest::keyClicks(entry.ui->lePassword, QStringLiteral("q"));
    EXPECT_TRUE(entry.ui->lePassword->placeholderText().isEmpty());
    EXPECT_TRUE(entry.ui->leConfirmPassword->placeholderText().isEmpty());
    EXPECT_FALSE(okButton(entry.ui->dbxFooter)->isEnabled());
}

TEST_F(UserDialogs, RightsAreShownByMask)
{
    TUserPwdAccessList list;
    list.fItems << user(QStringLiteral("all"), 959) << user(QStringLiteral("two"), 3)
                << user(QStringLiteral("odd"), 64);
    TfmSecUsers users(list, nullptr);
    users.show();
    EXPECT_EQ(users.windowTitle(), QStringLiteral("Kolvo Host - Configuration"));
    // There is one row per entry of the access map, with "All Access" first and "Remote Settings"
    // tenth.
    ASSERT_EQ(users.ui->lwRights->count(), TUserPwdAccessMap::AccessMapSize);
    EXPECT_EQ(users.ui->lwRights->item(0)->text(), QStringLiteral("All Access"));
    EXPECT_EQ(users.ui->lwRights->item(9)->text(), QStringLiteral("Remote Settings"));
    ASSERT_EQ(users.ui->lwUsers->count(), 3);
    // Nothing current: nothing to edit or remove.
    EXPECT_FALSE(users.ui->pbEditUser->isEnabled());
    EXPECT_FALSE(users.ui->pbRemoveUser->isEnabled());
    EXPECT_FALSE(users.ui->lwRights->isEnabled());
    // Add is the only action that needs no current user.
    EXPECT_TRUE(users.ui->pbAddUser->isEnabled());

    const std::vector<bool> all(10, true);
    const std::vector<bool> two = {false, true, true, false, false, false, false, false, false, false};
    const std::vector<bool> none(10, false);
    // Mask 959 shows every right, including All Access; mask 3 shows the second and third rights;
    // mask 64 shows none of the ten.
    const std::vector<bool> expected[] = {all, two, none};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        QListWidgetItem *item = users.ui->lwUsers->item(row);
        // Each row keeps its user's sid under SidRole, so a row can be matched to its user even
        // after a rename.
        EXPECT_EQ(item->data(TfmSecUsers::SidRole).toString(), list.fItems[row]->fSid);
        // The click lands on the centre of the item's own rectangle, so the row is selected as a
        // user would select it.
        QTest::mouseClick(users.ui->lwUsers->viewport(), Qt::LeftButton, {},
                          users.ui->lwUsers->visualItemRect(item).center());
        EXPECT_EQ(users.ui->lwUsers->currentRow(), row);
        EXPECT_TRUE(users.ui->pbEditUser->isEnabled());
        EXPECT_TRUE(users.ui->pbRemoveUser->isEnabled());
        EXPECT_EQ(rightsShown(users), expected[row]);
    }
}

TEST_F(UserDialogs, AddGivesAllRightsAndRefusesATakenName)
{
    // These settings turn every choice off and still hold 10, and a new user still gets 5000 as
    // its interval.
    writeSettings(false, false, false, 10);
    TUserPwdAccessList list;
    TfmSecUsers users(list, nullptr);
    users.show();
    addThroughDialog(users, QStringLiteral("admin"), QStringLiteral("s3cret"));
    ASSERT_EQ(names(users.fAccessList), QStringList{QStringLiteral("admin")});
    TUserPwdAccessItem *admin = users.fAccessList.fItems[0];
    // A user added through the list gets mask 959, which shows every right as ticked.
    EXPECT_EQ(admin->fAccessMask, 959u);
    EXPECT_TRUE(admin->fActive);
    EXPECT_EQ(admin->fUserPermissionsInterval, 5000);
    EXPECT_EQ(users.ui->lwUsers->currentRow(), 0); // the new user is current
    EXPECT_EQ(rightsShown(users), std::vector<bool>(10, true));

    // The watch is set before the second add, because the taken-name box opens while the entry
    // dialog's OK click is still in progress.
    auto box = answerBox();
    addThroughDialog(users, QStringLiteral("admin"), QStringLiteral("0ther"));
    EXPECT_TRUE(box->seen);
    EXPECT_EQ(box->title, QStringLiteral("Error"));
    EXPECT_EQ(box->text, QString::fromLatin1(UserTaken));
    EXPECT_EQ(names(users.fAccessList), QStringList{QStringLiteral("admin")});

    // "Admin" is accepted beside "admin", so the name check tells upper case from lower case.
    addThroughDialog(users, QStringLiteral("Admin"), QStringLiteral("0ther"));
    EXPECT_EQ(names(users.fAccessList), (QStringList{QStringLiteral("admin"), QStringLiteral("Admin")}));
    EXPECT_EQ(users.ui->lwUsers->currentRow(), 1);
    // The caller's list changes only when it takes the copy back.
    EXPECT_TRUE(list.fItems.isEmpty());
}

TEST_F(UserDialogs, EditRenamesButNeverOntoAnotherUser)
{
    TUserPwdAccessList list;
    list.fItems << user(QStringLiteral("ann"), 3, QStringLiteral("aaaa")) << user(QStringLiteral("bob"), 1);
    TfmSecUsers users(list, nullptr);
    users.show();
    users.ui->lwUsers->setCurrentRow(0);
    const QString annSid = users.fAccessList.fItems[0]->fSid;

    // The first edit tries to rename "ann" to the taken "bob"; the null password strings leave
    // both password fields empty, so the stored hash would stay.
    auto box = answerBox();
    auto entry = whenShown<TfmAddEditUserPwd>([](TfmAddEditUserPwd *d) {
        EXPECT_EQ(d->ui->leUserName->text(), QStringLiteral("ann"));
        fillEntry(d, QStringLiteral("bob"), QString(), QString());
    });
    QTest::mouseClick(users.ui->pbEditUser, Qt::LeftButton);
    EXPECT_TRUE(box->seen);
    EXPECT_EQ(box->text, QString::fromLatin1(UserTaken));
    EXPECT_EQ(names(users.fAccessList), (QStringList{QStringLiteral("ann"), QStringLiteral("bob")}));

    entry = whenShown<TfmAddEditUserPwd>(
        [](TfmAddEditUserPwd *d) { fillEntry(d, QStringLiteral("anna"), QStringLiteral("n3w!"), QStringLiteral("n3w!")); });
    QTest::mouseClick(users.ui->pbEditUser, Qt::LeftButton);
    ASSERT_EQ(names(users.fAccessList), (QStringList{QStringLiteral("anna"), QStringLiteral("bob")}));
    TUserPwdAccessItem *anna = users.fAccessList.fItems[0];
    // The rename keeps the sid, the mask and the active flag, and the new password replaces the
    // old hash.
    EXPECT_EQ(anna->fSid, annSid);
    EXPECT_EQ(anna->fAccessMask, 3u);
    EXPECT_TRUE(anna->fActive);
    EXPECT_EQ(anna->fPassword, THostOptSecurity::makePasswordHash(QStringLiteral("n3w!")));
    EXPECT_EQ(users.ui->lwUsers->currentItem()->text(), QStringLiteral("anna"));

    // Cancel in the entry dialog changes nothing.
    entry = whenShown<TfmAddEditUserPwd>([](TfmAddEditUserPwd *d) { QTest::keyClick(d, Qt::Key_Escape); });
    QTest::mouseClick(users.ui->pbEditUser, Qt::LeftButton);
    EXPECT_EQ(names(users.fAccessList), (QStringList{QStringLiteral("anna"), QStringLiteral("bob")}));
}

TEST_F(UserDialogs, RemoveAsksFirst)
{
    TUserPwdAccessList list;
    list.fItems << user(QStringLiteral("ann"), 3) << user(QStringLiteral("bob"), 1);
    TfmSecUsers users(list, nullptr);
    users.show();
    users.ui->lwUsers->setCurrentRow(1);

    // No is answered first: the question must name "bob", the current user, and the list must stay
    // unchanged.
    auto box = answerBox(QMessageBox::No);
    QTest::mouseClick(users.ui->pbRemoveUser, Qt::LeftButton);
    EXPECT_TRUE(box->seen);
    EXPECT_EQ(box->icon, QMessageBox::Question);
    EXPECT_TRUE(box->text.contains(QStringLiteral("bob")));
    EXPECT_EQ(names(users.fAccessList), (QStringList{QStringLiteral("ann"), QStringLiteral("bob")}));

    box = answerBox(QMessageBox::Yes);
    QTest::mouseClick(users.ui->pbRemoveUser, Qt::LeftButton);
    EXPECT_TRUE(box->seen);
    EXPECT_EQ(names(users.fAccessList), QStringList{QStringLiteral("ann")});
    // Once the current user is removed, no row is current, so Remove turns disabled.
    EXPECT_EQ(users.ui->lwUsers->count(), 1);
    EXPECT_FALSE(users.ui->pbRemoveUser->isEnabled());
    // The caller's list still holds both users, because the dialog removed the user from its own
    // copy.
    EXPECT_EQ(list.fItems.size(), 2);
}

TEST_F(UserDialogs, OkAcceptsAndCancelRejects)
{
    TUserPwdAccessList list;
    list.fItems << user(QStringLiteral("ann"), 3);
    struct Case
    {
        QDialogButtonBox::StandardButton button;
        int result;
    } cases[] = {{QDialogButtonBox::Ok, QDialog::Accepted}, {QDialogButtonBox::Cancel, QDialog::Rejected}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        // Each case builds a fresh dialog from the same list, so the Cancel case does not start
        // from the state the OK case left.
        TfmSecUsers users(list, nullptr);
        // exec blocks, so the button is clicked from the watch inside the dialog's loop; neither
        // button changes the copy of the list.
        auto click = whenShown<TfmSecUsers>(
            [&](TfmSecUsers *d) { QTest::mouseClick(d->ui->buttonBox->button(c.button), Qt::LeftButton); });
        EXPECT_EQ(users.exec(), c.result);
        EXPECT_EQ(names(users.fAccessList), QStringList{QStringLiteral("ann")});
    }
}
