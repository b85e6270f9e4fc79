#include "ui/lic_agreement.h"

#include "common/global_const.h"
#include "ui/ui_lic_agreement.h"

#include <QFile>
#include <QTextStream>

TLicAgreement::TLicAgreement(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_TLicAgreement)
{
    ui->setupUi(this);
    // A missing text leaves the view empty; there is nothing to tell.
    QFile file(GlobalConst::EulaResPath);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&file);
        stream.setCodec("UTF-8");
        ui->plainTextEdit->setPlainText(stream.readAll());
    }
}

TLicAgreement::~TLicAgreement()
{
    delete ui;
}
