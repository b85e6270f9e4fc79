#pragma once
// The list of ID servers: a built-in default row and the user's own
// entries, added, edited, removed and chosen here. Works on a copy of the
// ID-server section that the ID-connection dialog reads back (fRelixSettings
// and fModified) when showModal returns 1. Built on its caller's stack.

#include "host/records/host_opt_relix.h"
#include "ui/main_window_dialog.h"

#include <QString>

class QTreeWidgetItem;
class Ui_TfmServerList;

class TfmServerList : public TMainWindowDialog
{
    Q_OBJECT
public:
    // Rows carry their entry's id in this item data role.
    static constexpr int IdRole = Qt::UserRole + 10;

    TfmServerList(THostOptRelix &aSettings, QWidget *parent = nullptr);
    ~TfmServerList() override;

    THostOptRelix fRelixSettings;
    THostOptRelixServerEntity fDefaultServer;
    // The row to make current at the next rebuild; "" when none is pending.
    QString fSelectedId;
    bool fModified = false;
    Ui_TfmServerList *ui = nullptr;

private slots:
    void on_actAddServer_triggered();
    void on_actEditServer_triggered();
    void on_actRemoveServer_triggered();
    void on_twServers_currentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void on_twServers_itemSelectionChanged();
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
    void on_twServers_itemActivated(QTreeWidgetItem *item, int column);

private:
    void syncList();
    void updateUi();
    // The entry behind the current row; null for none or the default row.
    THostOptRelixServerEntity *getCurrentServer();
};
