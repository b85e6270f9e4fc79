#pragma once
// The licence agreement compiled into the program, read-only. A modal
// dialog of the GUI thread, opened by the about box.

#include <QDialog>

class Ui_TLicAgreement;

class TLicAgreement : public QDialog
{
    Q_OBJECT
public:
    explicit TLicAgreement(QWidget *parent);
    ~TLicAgreement() override;

    Ui_TLicAgreement *ui = nullptr;
};
