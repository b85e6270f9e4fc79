#pragma once
// Edits one ID-server entry (name, address, port, IPv6, PIN) on a copy that
// the server list reads back when the dialog is accepted.

#include "host/records/host_opt_relix.h"

#include <QDialog>

class Ui_TfmServerAddEdit;

class TfmServerAddEdit : public QDialog
{
    Q_OBJECT
public:
    // aEntry null: a new entry.
    explicit TfmServerAddEdit(THostOptRelixServerEntity *aEntry, QWidget *parent = nullptr);
    ~TfmServerAddEdit() override;

    THostOptRelixServerEntity fServer;
    bool fIsNew = false;
    Ui_TfmServerAddEdit *ui = nullptr;

private slots:
    void on_pbReset_clicked();
    void on_leAddress_textEdited(const QString &arg1);
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
    void on_leName_textEdited(const QString &arg1);

private:
    void load();
    void updateUi();
    void save();
};
