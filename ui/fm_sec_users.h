#pragma once
// The user access list of the security section with each user's rights:
// users are added, edited and removed on the dialog's copy of the list
// (fAccessList), which the caller takes back only when the dialog is
// accepted. GUI thread only; opened by the settings window.

#include "host/records/user_pwd_access_list.h"

#include <QDialog>
#include <QString>

class QListWidgetItem;
class Ui_TfmSecUsers;

class TfmSecUsers : public QDialog
{
    Q_OBJECT
public:
    // Rows of the users list carry the user's sid under this role.
    static constexpr int SidRole = Qt::UserRole + 10;

    TfmSecUsers(TUserPwdAccessList &list, QWidget *parent);
    ~TfmSecUsers() override;

    // Rebuilds the users list; the row of sid (if any) becomes current.
    void loadUsers(const QString &sid);
    // Follows the current row: the actions and the rights it holds.
    void selectUser();

    TUserPwdAccessList fAccessList;
    Ui_TfmSecUsers *ui = nullptr;

private slots:
    void on_lwUsers_currentItemChanged(QListWidgetItem *current, QListWidgetItem *previous);
    void on_lwUsers_itemSelectionChanged();
    void on_actAddUser_triggered();
    void on_pbAddUser_clicked();
    void on_pbEditUser_clicked();
    void on_pbRemoveUser_clicked();
    void on_actEditUser_triggered();
    void on_actRemoveUser_triggered();
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();

private:
    QString currentSid() const;
    // The user of the current row; null when there is none.
    TUserPwdAccessItem *currentUser();
    void followActions();
    void refuseTakenName();
};
