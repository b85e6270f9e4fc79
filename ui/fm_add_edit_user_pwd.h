#pragma once
// One user of the access list: name, password and the connection-permission
// choices. Works on a copy of the user, which the caller reads back from
// fItem when the dialog is accepted. GUI thread only; opened by TfmSecUsers.

#include "host/records/user_pwd_access_list.h"

#include <QDialog>
#include <QString>

class Ui_TfmAddEditUserPwd;

class TfmAddEditUserPwd : public QDialog
{
    Q_OBJECT
public:
    // The permission timeout is shown in seconds within these bounds and
    // stored in milliseconds.
    static constexpr int MinIntervalSec = 5;
    static constexpr int MaxIntervalSec = 1800;
    static constexpr int MinPasswordLength = 4;

    // aUser null: a new user, whose permission choices start as the settings
    // file's global ones.
    TfmAddEditUserPwd(TUserPwdAccessItem *aUser, QWidget *parent);
    ~TfmAddEditUserPwd() override;

    void load();
    void save();
    bool checkPassword();
    void updateUI();

    TUserPwdAccessItem fItem;
    bool fEdit = false;
    Ui_TfmAddEditUserPwd *ui = nullptr;

private slots:
    void on_dbxFooter_accepted();
    void on_dbxFooter_rejected();
    void on_lePassword_textEdited(const QString &arg1);
    void on_leConfirmPassword_textEdited(const QString &arg1);
    void on_leUserName_textEdited(const QString &arg1);

private:
    bool passwordsUntouched() const;
    void dropPlaceholders();
};
