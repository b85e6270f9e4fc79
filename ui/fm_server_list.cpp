/*
 * Manages the list of ID servers on a copy of the ID-server section. syncList rebuilds the tree
 * from fRelixSettings with a built-in default row first. Add, edit and remove change the copy and
 * then rebuild. Rows are tied to entries by the id stored under IdRole. OK writes the current
 * row's id into fSelectedServerId. fModified records any change, including a new choice of row,
 * and fResult tells the caller which button closed the window.
 */
#include "ui/fm_server_list.h"

#include "ui/fm_server_add_edit.h"
#include "ui/ui_fm_server_list.h"

#include <QMessageBox>

TfmServerList::TfmServerList(THostOptRelix &aSettings, QWidget *parent)
    : TMainWindowDialog(parent)
    , ui(new Ui_TfmServerList)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    // This is turned off because the window lives on its caller's stack: deleting it on close
    // would free it a second time.
    setAttribute(Qt::WA_DeleteOnClose, false);
    fDefaultServer.fBuiltIn = true;
    fRelixSettings.assign(aSettings);
    // The first syncList picks this up, so the saved server's row starts current.
    fSelectedId = fRelixSettings.fSelectedServerId;
    syncList();
    // The rebuild's own selection change is no edit.
    fModified = false;
}

TfmServerList::~TfmServerList()
{
    delete ui;
}

void TfmServerList::syncList()
{
    QTreeWidget *list = ui->twServers;
    QString restore;
    // The current row is kept across the rebuild, but a pending fSelectedId wins over it and is
    // used only once.
    if (QTreeWidgetItem *current = list->currentItem()) {
        const QVariant id = current->data(0, IdRole);
        if (id.isValid())
            restore = id.toString();
    }
    if (!fSelectedId.isEmpty()) {
        restore = fSelectedId;
        fSelectedId.clear();
    }

    list->clear();
    auto *defaultRow = new QTreeWidgetItem(list);
    defaultRow->setText(0, tr("Default server"));
    defaultRow->setText(1, tr("default"));
    defaultRow->setData(0, IdRole, fDefaultServer.fId);
    // When the wanted id is not found, the default row stays current. For example, after the
    // current entry is removed, its id matches no row, so the default row is chosen.
    QTreeWidgetItem *current = defaultRow;
    for (THostOptRelixServerEntity *entry : qAsConst(fRelixSettings.fServerList)) {
        auto *row = new QTreeWidgetItem(list);
        row->setText(0, entry->fHostName);
        row->setText(1, entry->fHostAddress + QLatin1Char(':') + QString::number(entry->fPort));
        row->setData(0, IdRole, entry->fId);
        if (entry->fId == restore)
            current = row;
    }
    list->setCurrentItem(current);
    updateUi();
}

THostOptRelixServerEntity *TfmServerList::getCurrentServer()
{
    QTreeWidgetItem *current = ui->twServers->currentItem();
    if (!current)
        return nullptr;
    const QString id = current->data(0, IdRole).toString();
    // The default row has no entry in fServerList, so it counts as no server.
    if (id == fDefaultServer.fId)
        return nullptr;
    return fRelixSettings.getServerById(id);
}

void TfmServerList::updateUi()
{
    // Edit and Remove apply only to the user's own entries, never to the default row.
    const bool onEntry = !ui->twServers->selectedItems().isEmpty() && getCurrentServer();
    ui->actEditServer->setEnabled(onEntry);
    ui->actRemoveServer->setEnabled(onEntry);
}

void TfmServerList::on_actAddServer_triggered()
{
    TfmServerAddEdit dialog(nullptr, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    auto *entry = new THostOptRelixServerEntity;
    entry->assign(dialog.fServer);
    fRelixSettings.fServerList.append(entry);
    // This makes the next rebuild select the new entry.
    fSelectedId = entry->fId;
    fModified = true;
    syncList();
}

void TfmServerList::on_actEditServer_triggered()
{
    THostOptRelixServerEntity *entry = getCurrentServer();
    if (!entry)
        return;
    TfmServerAddEdit dialog(entry, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    entry->assign(dialog.fServer);
    fModified = true;
    syncList();
}

void TfmServerList::on_actRemoveServer_triggered()
{
    THostOptRelixServerEntity *entry = getCurrentServer();
    if (!entry)
        return;
    const auto answer = QMessageBox::question(
        this, tr("Attention"), tr("Are you sure you want to remove \"%1\" from the list?").arg(entry->fHostName),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    fRelixSettings.fServerList.removeOne(entry);
    // The settings copy owns its entries, and the row that pointed to this one is rebuilt right
    // after.
    delete entry;
    fModified = true;
    syncList();
}

void TfmServerList::on_twServers_currentItemChanged(QTreeWidgetItem *, QTreeWidgetItem *)
{
    updateUi();
}

void TfmServerList::on_twServers_itemSelectionChanged()
{
    // Any change of row counts as an edit, because OK stores the chosen server.
    fModified = true;
    updateUi();
}

void TfmServerList::on_twServers_itemActivated(QTreeWidgetItem *, int)
{
    ui->actEditServer->trigger();
}

void TfmServerList::on_buttonBox_accepted()
{
    THostOptRelixServerEntity *entry = getCurrentServer();
    // The default row, or no row at all, stores an empty id.
    fRelixSettings.fSelectedServerId = entry ? entry->fId : QString();
    fResult = 1;
    close();
}

void TfmServerList::on_buttonBox_rejected()
{
    fResult = 0;
    close();
}
