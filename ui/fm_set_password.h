#pragma once
// Asks for a new single access password twice, checks it and hands it to
// the settings window, which stores its hash. Stores nothing itself.

#include <QDialog>
#include <QString>

class Ui_TfmSetPassword;

class TfmSetPassword : public QDialog
{
    Q_OBJECT
public:
    static constexpr int MinPasswordLength = 4;

    explicit TfmSetPassword(QWidget *parent = nullptr);
    ~TfmSetPassword() override;

    // The accepted password, as typed; empty until the dialog is accepted.
    QString fPassword;
    Ui_TfmSetPassword *ui = nullptr;

private slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
};
