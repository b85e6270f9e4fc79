/*
 * Edits one password user on a copy held in fItem. load copies the fields into the widgets and
 * save copies them back; only a password the user actually typed is hashed into fPassword.
 * updateUI gates the OK button after every edit, while checkPassword applies the full rules only
 * when OK is pressed, before save and accept. In edit mode, leaving both password fields untouched
 * keeps the stored hash and skips every password check.
 */
#include "ui/fm_add_edit_user_pwd.h"

#include "common/common_utils.h"
#include "host/records/host_opt.h"
#include "ui/ui_fm_add_edit_user_pwd.h"

#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

TfmAddEditUserPwd::TfmAddEditUserPwd(TUserPwdAccessItem *aUser, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_TfmAddEditUserPwd)
{
    ui->setupUi(this);
    if (aUser) {
        // The dialog works only on fItem; aUser itself is not kept and not written here.
        fItem.assign(*aUser);
        fEdit = true;
    } else {
        // A missing or unreadable file leaves the defaults.
        THostOpt opt;
        opt.load();
        // The settings' lock is held while the four global permission values are read together.
        QMutexLocker locker(opt.fSecurity.fMutex);
        fItem.fUserPermissionsAsk = opt.fSecurity.fUserPermissionsAsk;
        fItem.fUserPermissionsAllowDefault = opt.fSecurity.fUserPermissionsAllowDefault;
        fItem.fUserPermissionsOnlyIfUserLoggedOn = opt.fSecurity.fUserPermissionsOnlyIfUserLoggedOn;
        fItem.fUserPermissionsInterval = opt.fSecurity.fUserPermissionsInterval;
    }
    load();
    updateUI();
}

TfmAddEditUserPwd::~TfmAddEditUserPwd()
{
    delete ui;
}

void TfmAddEditUserPwd::load()
{
    ui->leUserName->setText(fItem.fUserName);
    // A stored hash cannot be shown; the placeholder says one is there.
    const QString placeholder = fItem.fPassword.isEmpty() ? QString() : tr("<Password>");
    ui->lePassword->setPlaceholderText(placeholder);
    ui->leConfirmPassword->setPlaceholderText(placeholder);
    ui->lePassword->setModified(false);
    ui->leConfirmPassword->setModified(false);
    ui->gbAskUserPermission->setChecked(fItem.fUserPermissionsAsk);
    ui->rbAutoAllowConnection->setChecked(fItem.fUserPermissionsAllowDefault);
    ui->rbAutoDenyConnection->setChecked(!fItem.fUserPermissionsAllowDefault);
    ui->cbOnlyIfUserLoggedOn->setChecked(fItem.fUserPermissionsOnlyIfUserLoggedOn);
    // Stored milliseconds are shown as seconds within the bounds: 90000 shows 90, 2000 or 0 shows
    // 5, and 5500 shows 5 because integer division truncates.
    ui->sbInterval->setValue(std::clamp(fItem.fUserPermissionsInterval / 1000, MinIntervalSec, MaxIntervalSec));
}

void TfmAddEditUserPwd::save()
{
    fItem.fUserName = ui->leUserName->text();
    // load cleared the modified flag, so it is set only by typing. An untouched field keeps the
    // stored hash. The confirm field is not read here because checkPassword has already compared
    // the two.
    if (ui->lePassword->isModified())
        fItem.fPassword = THostOptSecurity::makePasswordHash(ui->lePassword->text());
    fItem.fUserPermissionsAsk = ui->gbAskUserPermission->isChecked();
    fItem.fUserPermissionsAllowDefault = ui->rbAutoAllowConnection->isChecked();
    fItem.fUserPermissionsOnlyIfUserLoggedOn = ui->cbOnlyIfUserLoggedOn->isChecked();
    // The spin box value is raised to at least 5 seconds and stored in milliseconds, so 30 becomes
    // 30000.
    fItem.fUserPermissionsInterval = std::max(ui->sbInterval->value(), MinIntervalSec) * 1000;
}

bool TfmAddEditUserPwd::passwordsUntouched() const
{
    return !ui->lePassword->isModified() && !ui->leConfirmPassword->isModified();
}

bool TfmAddEditUserPwd::checkPassword()
{
    if (fEdit && passwordsUntouched())
        return true;
    const QString password = ui->lePassword->text();
    QString problem;
    // The first failing rule decides the message, in this order: mismatch, empty, too short, not
    // secure enough.
    if (password != ui->leConfirmPassword->text())
        problem = tr("Passwords do not match!");
    else if (password.isEmpty())
        problem = tr("Empty password is not allowed!");
    else if (password.size() < MinPasswordLength)
        problem = tr("Password must be at least 4 characters long!");
    else if (!TCommonUtils::isPasswordSecure(password))
        problem = tr("Password is not secure enough!");
    if (problem.isEmpty())
        return true;
    QMessageBox::warning(this, tr("Error"), problem, QMessageBox::Ok);
    return false;
}

void TfmAddEditUserPwd::updateUI()
{
    bool ok = false;
    // This is a lighter test than checkPassword: it needs only a name with more than whitespace, a
    // non-empty password and two equal fields. Length and strength wait for OK. In edit mode with
    // untouched password fields, OK stays enabled even with an empty name.
    if (fEdit && passwordsUntouched()) {
        ok = true;
    } else {
        const QString password = ui->lePassword->text();
        ok = !ui->leUserName->text().trimmed().isEmpty() && !password.isEmpty()
             && password == ui->leConfirmPassword->text();
    }
    ui->dbxFooter->button(QDialogButtonBox::Ok)->setEnabled(ok);
}

void TfmAddEditUserPwd::dropPlaceholders()
{
    // Typing in either field clears the "<Password>" hint from both fields.
    ui->lePassword->setPlaceholderText(QString());
    ui->leConfirmPassword->setPlaceholderText(QString());
}

void TfmAddEditUserPwd::on_dbxFooter_accepted()
{
    if (!checkPassword())
        return;
    // save runs only after the checks pass; rejecting the dialog never calls save, so fItem stays
    // as loaded.
    save();
    accept();
}

void TfmAddEditUserPwd::on_dbxFooter_rejected()
{
    reject();
}

void TfmAddEditUserPwd::on_lePassword_textEdited(const QString &)
{
    dropPlaceholders();
    updateUI();
}

void TfmAddEditUserPwd::on_leConfirmPassword_textEdited(const QString &)
{
    dropPlaceholders();
    updateUI();
}

void TfmAddEditUserPwd::on_leUserName_textEdited(const QString &)
{
    updateUI();
}
