/*
 * Edits a copy of a user access list. The users list shows one row per user, keyed by the user's
 * sid, and the rights list mirrors the access mask of the current row. Add, Edit and Remove change
 * the copy through the add/edit dialog, then rebuild the list with loadUsers. After that,
 * selectUser brings the actions, the buttons and the rights checks in line with the current row.
 * User names are kept unique, and the caller reads fAccessList back after an accepted exec.
 */
#include "ui/fm_sec_users.h"

#include "ui/fm_add_edit_user_pwd.h"
#include "ui/ui_fm_sec_users.h"

#include <QMessageBox>

TfmSecUsers::TfmSecUsers(TUserPwdAccessList &list, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_TfmSecUsers)
{
    ui->setupUi(this);
    // The dialog works on its own copy, so a rejected dialog leaves the caller's list as it was.
    fAccessList.assign(list);
    const TUserPwdAccessMap::TAccessMapArray &map = TUserPwdAccessMap::correctAccessMap();
    // One row per access right, in the table's order; they only show what
    // the current user holds.
    for (const TUserPwdAccessMap::TUserPwdAccessMapItem &row : map) {
        auto *item = new QListWidgetItem(tr(row.fName.c_str()), ui->lwRights);
        item->setFlags(Qt::ItemIsEnabled);
        item->setCheckState(Qt::Unchecked);
    }
    loadUsers(QString());
    // Nothing is current yet: Edit and Remove have nothing to act on.
    selectUser();
}

TfmSecUsers::~TfmSecUsers()
{
    delete ui;
}

void TfmSecUsers::loadUsers(const QString &sid)
{
    ui->lwUsers->clear();
    // The lock is held for the whole walk over fItems, and each row keeps only the name and the
    // sid, never the item pointer.
    QMutexLocker locker(fAccessList.fMutex);
    for (TUserPwdAccessItem *user : qAsConst(fAccessList.fItems)) {
        auto *row = new QListWidgetItem(user->fUserName, ui->lwUsers);
        row->setData(SidRole, user->fSid);
        // An empty sid leaves no row current, so selectUser then disables Edit, Remove and the
        // rights list.
        if (!sid.isEmpty() && user->fSid == sid)
            ui->lwUsers->setCurrentItem(row);
    }
}

QString TfmSecUsers::currentSid() const
{
    const QListWidgetItem *row = ui->lwUsers->currentItem();
    return row ? row->data(SidRole).toString() : QString();
}

TUserPwdAccessItem *TfmSecUsers::currentUser()
{
    // The user is found by sid each time, so a rebuilt list or a removed user gives null rather
    // than an old pointer.
    return fAccessList.getUserAccessBySid(currentSid());
}

void TfmSecUsers::followActions()
{
    // The buttons copy the enabled state of their actions, which selectUser sets.
    ui->pbAddUser->setEnabled(ui->actAddUser->isEnabled());
    ui->pbEditUser->setEnabled(ui->actEditUser->isEnabled());
    ui->pbRemoveUser->setEnabled(ui->actRemoveUser->isEnabled());
}

void TfmSecUsers::selectUser()
{
    const bool current = ui->lwUsers->currentItem() != nullptr;
    ui->actRemoveUser->setEnabled(current);
    ui->actEditUser->setEnabled(current);
    ui->lwRights->setEnabled(current);
    followActions();
    const TUserPwdAccessItem *user = current ? currentUser() : nullptr;
    const TUserPwdAccessMap::TAccessMapArray &map = TUserPwdAccessMap::AccessMap;
    // The loop is bounded by both the table size and the rows built, so a shorter rights list is
    // never indexed past its end.
    for (int i = 0; i < TUserPwdAccessMap::AccessMapSize && i < ui->lwRights->count(); ++i) {
        // With no current user, every right shows unchecked.
        const bool granted = user && TUserPwdAccessMap::isGranted(user->fAccessMask, map[i]);
        ui->lwRights->item(i)->setCheckState(granted ? Qt::Checked : Qt::Unchecked);
    }
}

void TfmSecUsers::on_lwUsers_currentItemChanged(QListWidgetItem *, QListWidgetItem *)
{
    selectUser();
}

void TfmSecUsers::on_lwUsers_itemSelectionChanged()
{
    selectUser();
}

void TfmSecUsers::refuseTakenName()
{
    QMessageBox::warning(this, tr("Error"), tr("User with this name already exists."));
}

void TfmSecUsers::on_actAddUser_triggered()
{
    TfmAddEditUserPwd dialog(nullptr, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The name is checked against every user in the copy, and a taken name drops the new entry
    // before anything is created.
    if (fAccessList.getUserAccessByName(dialog.fItem.fUserName)) {
        refuseTakenName();
        return;
    }
    auto *user = new TUserPwdAccessItem;
    user->assign(dialog.fItem);
    user->fActive = true;
    // A new user starts active, with the mask of the table's first entry.
    user->fAccessMask = static_cast<quint32>(TUserPwdAccessMap::AccessMap[0].fMask);
    {
        QMutexLocker locker(fAccessList.fMutex);
        fAccessList.fItems.append(user);
    }
    // Rebuilding with the new sid makes the new row current.
    loadUsers(user->fSid);
    followActions();
}

void TfmSecUsers::on_actEditUser_triggered()
{
    TUserPwdAccessItem *user = currentUser();
    if (!user)
        return;
    const QString sid = user->fSid;
    TfmAddEditUserPwd dialog(user, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Looked up again: the pointer is only good while the list is unchanged.
    user = fAccessList.getUserAccessBySid(sid);
    if (!user)
        return;
    const TUserPwdAccessItem *namesake = fAccessList.getUserAccessByName(dialog.fItem.fUserName);
    // The user's own name is no clash, so an edit that keeps the name passes.
    if (namesake && namesake != user) {
        refuseTakenName();
        return;
    }
    // The copy carries the same sid, rights and active flag.
    user->assign(dialog.fItem);
    loadUsers(sid);
    selectUser();
}

void TfmSecUsers::on_actRemoveUser_triggered()
{
    TUserPwdAccessItem *user = currentUser();
    if (!user)
        return;
    const QString sid = user->fSid;
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("Confirmation"), tr("Remove the user \"%1\"?").arg(user->fUserName),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    {
        QMutexLocker locker(fAccessList.fMutex);
        // The user is found again under the lock, because the question box ran an event loop. The
        // list owns its items, so the removed one is deleted here.
        user = fAccessList.getUserAccessBySid(sid);
        if (!user)
            return;
        fAccessList.fItems.removeOne(user);
        delete user;
    }
    // No row is current afterwards, so selectUser turns off Edit, Remove and the rights list.
    loadUsers(QString());
    selectUser();
}

void TfmSecUsers::on_pbAddUser_clicked()
{
    ui->actAddUser->trigger();
}

void TfmSecUsers::on_pbEditUser_clicked()
{
    ui->actEditUser->trigger();
}

void TfmSecUsers::on_pbRemoveUser_clicked()
{
    ui->actRemoveUser->trigger();
}

void TfmSecUsers::on_buttonBox_accepted()
{
    accept();
}

void TfmSecUsers::on_buttonBox_rejected()
{
    reject();
}
