/*
 * Edits one ID-server entry on the dialog's own copy, fServer. The constructor copies the given
 * entry or, for a new one, keeps fServer default-built. load puts the copy into the widgets, and
 * save writes the widgets back only when OK is pressed.
 */
#include "ui/fm_server_add_edit.h"

#include "ui/ui_fm_server_add_edit.h"

#include <QPushButton>

TfmServerAddEdit::TfmServerAddEdit(THostOptRelixServerEntity *aEntry, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_TfmServerAddEdit)
{
    ui->setupUi(this);
    if (aEntry) {
        fServer.assign(*aEntry);
        setWindowTitle(tr("Edit server: %1").arg(fServer.fHostName));
    } else {
        // The caller sees from fIsNew that the entry is to be added, not replaced.
        fIsNew = true;
        setWindowTitle(tr("New server"));
    }
    load();
}

TfmServerAddEdit::~TfmServerAddEdit()
{
    delete ui;
}

void TfmServerAddEdit::load()
{
    ui->leName->setText(fServer.fHostName);
    ui->leAddress->setText(fServer.fHostAddress);
    ui->sbPort->setValue(fServer.fPort);
    ui->cbUseIPv6->setChecked(fServer.fUseIpv6);
    ui->gbUsePin->setChecked(fServer.fUsePin);
    ui->lePinCode->setText(fServer.fPin);
    updateUi();
}

void TfmServerAddEdit::updateUi()
{
    // A name of only blanks, such as "  ", keeps OK disabled, although save stores the name
    // untrimmed, as typed.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!ui->leName->text().trimmed().isEmpty());
}

void TfmServerAddEdit::save()
{
    fServer.fHostName = ui->leName->text();
    fServer.fHostAddress = ui->leAddress->text();
    fServer.fPort = ui->sbPort->value();
    fServer.fUseIpv6 = ui->cbUseIPv6->isChecked();
    fServer.fUsePin = ui->gbUsePin->isChecked();
    fServer.fPin = ui->lePinCode->text();
}

void TfmServerAddEdit::on_pbReset_clicked()
{
    ui->sbPort->setValue(THostOptRelixServerEntity::DefaultPort);
}

void TfmServerAddEdit::on_leAddress_textEdited(const QString &arg1)
{
    // The name follows the address until the user types a name of their own.
    if (!ui->leName->isModified())
        ui->leName->setText(arg1);
    updateUi();
}

void TfmServerAddEdit::on_leName_textEdited(const QString &)
{
    updateUi();
}

void TfmServerAddEdit::on_buttonBox_accepted()
{
    save();
    accept();
}

void TfmServerAddEdit::on_buttonBox_rejected()
{
    reject();
}
