/*
 * Asks for a password twice and checks it on OK. Only a password that passes every check is put
 * into fPassword and accepted; otherwise a warning is shown and the dialog stays open.
 */
#include "ui/fm_set_password.h"

#include "common/common_utils.h"
#include "ui/ui_fm_set_password.h"

#include <QMessageBox>

TfmSetPassword::TfmSetPassword(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_TfmSetPassword)
{
    ui->setupUi(this);
}

TfmSetPassword::~TfmSetPassword()
{
    delete ui;
}

void TfmSetPassword::on_buttonBox_accepted()
{
    const QString password = ui->lePass1->text();
    QString problem;
    // Mismatch first: two short texts that differ are a typing slip, not a
    // weak choice.
    if (password != ui->lePass2->text())
        problem = tr("Passwords do not match.");
    else if (password.isEmpty())
        problem = tr("Empty password is not allowed.");
    else if (password.size() < MinPasswordLength)
        problem = tr("Password must be at least 4 characters long.");
    else if (!TCommonUtils::isPasswordSecure(password))
        problem = tr("Password cannot consist of the same symbol (e.g. \"1111\") or a simple sequence (e.g. \"1234\").");
    if (!problem.isEmpty()) {
        QMessageBox::warning(this, tr("Error"), problem, QMessageBox::Ok);
        return;
    }
    fPassword = password;
    accept();
}

void TfmSetPassword::on_buttonBox_rejected()
{
    reject();
}
