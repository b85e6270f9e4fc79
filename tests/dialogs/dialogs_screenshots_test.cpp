// Pictures of the user dialogs, the about box with its boxes and the
// permissions guide, for a person to look at: one PNG per window and state,
// written to build/<flavour>/screenshots (or $KOLVO_SCREENSHOT_DIR) and
// overwritten on every run. scripts/screenshots.sh runs only these tests.

#include "dialog_driver.h"
#include "screenshot.h"
#include "test_env.h"

#include "host/records/host_opt.h"
#include "platform/platform_backend.h"
#include "ui/about_form.h"
#include "ui/fm_add_edit_user_pwd.h"
#include "ui/fm_mac_system_permissions.h"
#include "ui/fm_sec_users.h"
#include "ui/lic_agreement.h"
#include "ui/ui_about_form.h"
#include "ui/ui_fm_add_edit_user_pwd.h"
#include "ui/ui_fm_sec_users.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace kolvo::test;
using kolvo::platform::Permission;

namespace {

// Shoots the window the watch finds, then lets it go with close.
template <typename T>
std::shared_ptr<Watch> shootWhenShown(const QString &name, bool *shot, std::function<void(T *)> close)
{
    // The lambda copies name and close and keeps only the pointer to the caller's flag, so that
    // bool must outlive the watch, which runs from a timer during the caller's blocking click or
    // call.
    return whenShown<T>([=](T *window) {
        *shot = takeScreenshot(window, name);
        // close must end the window's own event loop, because the click or call that opened it
        // returns only after that.
        close(window);
    });
}

// Builds an active user with a fixed password field; the caller pushes the allocated item into a
// list's fItems.
TUserPwdAccessItem *user(const QString &name, quint32 mask)
{
    auto *u = new TUserPwdAccessItem;
    u->fUserName = name;
    u->fAccessMask = mask;
    u->fActive = true;
    u->fPassword = QStringLiteral("0123abcd");
    return u;
}

} // namespace

TEST(DialogScreenshots, AboutBoxLibrariesAndLicence)
{
    // The about box is shown without exec, so it can be shot directly once it is exposed.
    TAboutForm about(nullptr);
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    EXPECT_TRUE(takeScreenshot(&about, QStringLiteral("about-box")));

    bool shot = false;
    // The watch is set before the call, because the slot is expected to open a message box and the
    // call returns only after that box is accepted.
    auto libraries = shootWhenShown<QMessageBox>(QStringLiteral("about-libraries"), &shot,
                                                 [](QMessageBox *box) { box->accept(); });
    // The slot is called by name with the link "#", as a click on the version link would call it.
    QMetaObject::invokeMethod(&about, "on_lbVersion_linkActivated", Q_ARG(QString, QStringLiteral("#")));
    // ran is already decided here, because the call above blocked until the watched box was
    // accepted.
    EXPECT_TRUE(libraries->ran);
    EXPECT_TRUE(shot);

    // The same flag is reused, so it is cleared before each picture; otherwise an earlier success
    // would hide a missing one.
    shot = false;
    auto licence = shootWhenShown<TLicAgreement>(QStringLiteral("licence-agreement"), &shot,
                                                 [](TLicAgreement *view) { view->reject(); });
    // The licence view is expected to open from this click; the watch rejects it so the click
    // returns.
    QTest::mouseClick(about.ui->pbLicAgreement, Qt::LeftButton);
    EXPECT_TRUE(licence->ran);
    EXPECT_TRUE(shot);
}

TEST(DialogScreenshots, UserDialogs)
{
    // The settings file name is pointed into the isolated directory, so the entry dialogs read
    // their defaults from there and not from a real settings file.
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString saved = TOptBase::fDefaultFileName;
    TOptBase::fDefaultFileName = env.settingsDir() + QLatin1Char('/') + THostOpt::OptionsFileName;

    TUserPwdAccessList list;
    // These masks match the ones in the rights test, so the pictures show all, some and none of
    // the rights ticked.
    list.fItems << user(QStringLiteral("admin"), 959) << user(QStringLiteral("viewer"), 3)
                << user(QStringLiteral("guest"), 64);
    TfmSecUsers users(list, nullptr);
    users.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&users));
    // Row 1 is made current, so the list picture shows that user's rights and the Edit and Remove
    // buttons enabled.
    users.ui->lwUsers->setCurrentRow(1);
    EXPECT_TRUE(takeScreenshot(&users, QStringLiteral("user-list")));

    bool shot = false;
    // Typing happens before the picture, so the add picture shows filled fields; reject then
    // closes the dialog without adding anyone.
    auto add = whenShown<TfmAddEditUserPwd>([&](TfmAddEditUserPwd *d) {
        QTest::keyClicks(d->ui->leUserName, QStringLiteral("operator"));
        QTest::keyClicks(d->ui->lePassword, QStringLiteral("s3cret"));
        QTest::keyClicks(d->ui->leConfirmPassword, QStringLiteral("s3cret"));
        shot = takeScreenshot(d, QStringLiteral("user-add"));
        d->reject();
    });
    QTest::mouseClick(users.ui->pbAddUser, Qt::LeftButton);
    EXPECT_TRUE(shot);

    shot = false;
    // Edit opens on the current row, so this dialog is filled with the second user.
    auto edit = shootWhenShown<TfmAddEditUserPwd>(QStringLiteral("user-edit"), &shot, [](TfmAddEditUserPwd *d) {
        d->reject();
    });
    QTest::mouseClick(users.ui->pbEditUser, Qt::LeftButton);
    EXPECT_TRUE(shot);

    shot = false;
    // No keeps the user, so the list stays the same for the steps that follow.
    auto question = shootWhenShown<QMessageBox>(QStringLiteral("user-remove-question"), &shot,
                                                [](QMessageBox *box) { box->button(QMessageBox::No)->click(); });
    QTest::mouseClick(users.ui->pbRemoveUser, Qt::LeftButton);
    EXPECT_TRUE(shot);

    shot = false;
    // Two watches run at once: the entry dialog below is given the taken name "admin" and OK, and
    // the list dialog then shows a message box that this watch shoots and accepts.
    auto taken = shootWhenShown<QMessageBox>(QStringLiteral("user-name-taken"), &shot,
                                             [](QMessageBox *box) { box->accept(); });
    auto again = whenShown<TfmAddEditUserPwd>([](TfmAddEditUserPwd *d) {
        QTest::keyClicks(d->ui->leUserName, QStringLiteral("admin"));
        QTest::keyClicks(d->ui->lePassword, QStringLiteral("s3cret"));
        QTest::keyClicks(d->ui->leConfirmPassword, QStringLiteral("s3cret"));
        QTest::mouseClick(d->ui->dbxFooter->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    QTest::mouseClick(users.ui->pbAddUser, Qt::LeftButton);
    EXPECT_TRUE(shot);

    shot = false;
    auto refused = shootWhenShown<QMessageBox>(QStringLiteral("user-password-refused"), &shot,
                                               [](QMessageBox *box) { box->accept(); });
    // This entry dialog is shown without exec, so it needs no watch itself; its OK click with the
    // three-letter password "abc" brings the refusal box shot by the watch above.
    TfmAddEditUserPwd entry(nullptr, nullptr);
    entry.show();
    QTest::keyClicks(entry.ui->leUserName, QStringLiteral("operator"));
    QTest::keyClicks(entry.ui->lePassword, QStringLiteral("abc"));
    QTest::keyClicks(entry.ui->leConfirmPassword, QStringLiteral("abc"));
    QTest::mouseClick(entry.ui->dbxFooter->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_TRUE(shot);
    // This restores the saved name, because fDefaultFileName is static and later tests in this
    // process would still read the isolated file otherwise.
    TOptBase::fDefaultFileName = saved;
}

TEST(DialogScreenshots, PermissionsGuideGrantedAndDenied)
{
    struct Case
    {
        bool denied;
        const char *name;
    } cases[] = {{false, "permissions-granted"}, {true, "permissions-denied"}};
    for (const Case &c : cases) {
        // Both answers are forced the same way, so one picture shows every indicator granted and
        // the other every indicator denied.
        kolvo::platform::setPermissionDeniedForTests(Permission::ScreenCapture, c.denied);
        kolvo::platform::setPermissionDeniedForTests(Permission::Accessibility, c.denied);
        // A new guide is built in each case after the answers are set; the indicator test shows
        // that the guide reads them when it is constructed.
        TfmMacSystemPermissions guide(nullptr);
        guide.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&guide));
        EXPECT_TRUE(takeScreenshot(&guide, QString::fromLatin1(c.name)));
    }
    // Both answers are set back to granted, so later tests in this process do not start with a
    // forced denial.
    kolvo::platform::setPermissionDeniedForTests(Permission::ScreenCapture, false);
    kolvo::platform::setPermissionDeniedForTests(Permission::Accessibility, false);
}
