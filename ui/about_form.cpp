/*
 * Builds the about dialog's texts from the version constants and from the OpenSSL versions seen
 * through Qt and through the directly linked library. The constructor wraps the version line in an
 * unstyled link, so activating it opens the Libraries box, while the licence button opens the
 * licence dialog modally. The beta number reaches both the window title and the version line
 * through betaSuffix.
 */
#include "ui/about_form.h"

#include "common/global_const.h"
#include "common/version_class.h"
#include "ui/lic_agreement.h"
#include "ui/ui_about_form.h"

#include <QMessageBox>
#include <QSslSocket>

#include <openssl/crypto.h>

TAboutForm::TAboutForm(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_TAboutForm)
{
    ui->setupUi(this);
    // The whole line is a link that does not look like one.
    ui->lbVersion->setText(QStringLiteral("<a href=\"#\" style=\"color: black; text-decoration: none;\">")
                           + versionText().toHtmlEscaped() + QStringLiteral("</a>"));
    // A beta build thus shows its number twice, once in the title and once at the end of the
    // version label.
    const QString suffix = betaSuffix();
    if (!suffix.isEmpty())
        setWindowTitle(windowTitle() + suffix);
}

TAboutForm::~TAboutForm()
{
    delete ui;
}

QString TAboutForm::betaSuffix()
{
    // A BetaVersion of 19 yields " [beta 19]"; zero marks a release and yields an empty string.
    if (TVersion::BetaVersion == 0)
        return QString();
    return QStringLiteral(" [beta ") + QString::number(TVersion::BetaVersion) + QStringLiteral("]");
}

QString TAboutForm::versionText()
{
    return tr("Version: ") + GlobalConst::VersionText + QStringLiteral(" (") + QString::number(TVersion::BuildNumber)
           + QStringLiteral(")") + betaSuffix();
}

QString TAboutForm::librariesText()
{
    return QStringLiteral("Qt OpenSSL build version: ") + QSslSocket::sslLibraryBuildVersionString()
           + QStringLiteral("\nQt OpenSSL version: ") + QSslSocket::sslLibraryVersionString()
           + QStringLiteral("\nExternal OpenSSL version: ") + QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION))
           + QStringLiteral("\n");
}

void TAboutForm::on_lbVersion_linkActivated(const QString &)
{
    // The link target is ignored: any activation of the version label opens this box.
    QMessageBox box(QMessageBox::Information, tr("Libraries"), librariesText(), QMessageBox::Ok, this);
    box.exec();
}

void TAboutForm::on_pbLicAgreement_clicked()
{
    TLicAgreement licence(this);
    licence.exec();
}
