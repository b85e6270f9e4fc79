/*
 * Shows two indicators, accessibility and screen recording, which updateView refreshes on each
 * tick of a repeating timer. Each permission has a button that requests it and opens its settings.
 * fScreenProbe selects how the screen-recording answer is read: it starts true if the first check
 * already says yes, and becomes true once the user presses the screen recording button.
 */
#include "ui/fm_mac_system_permissions.h"

#include "screen/obj_c_utils.h"
#include "ui/ui_fm_mac_system_permissions.h"

TfmMacSystemPermissions::TfmMacSystemPermissions(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_TfmMacSystemPermissions)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    if (TObjCUtils::permScreenCaptureIsAllowed(false))
        fScreenProbe = true;
    updateView();
    fRefreshTimer.setInterval(RefreshMs);
    connect(&fRefreshTimer, &QTimer::timeout, this, &TfmMacSystemPermissions::updateView);
    fRefreshTimer.start();
}

TfmMacSystemPermissions::~TfmMacSystemPermissions()
{
    fRefreshTimer.stop();
    delete ui;
}

void TfmMacSystemPermissions::showIndicator(QLabel *aIndicator, bool aGranted)
{
    const QString path = aGranted ? GrantedImage : DeniedImage;
    // The resource path is drawn through the style sheet's image property, so the label needs no
    // pixmap.
    aIndicator->setStyleSheet(QStringLiteral("image: url('%1');").arg(path));
    // What the indicator shows, for a reader that cannot parse style sheets.
    aIndicator->setProperty("image", path);
}

void TfmMacSystemPermissions::updateView()
{
    showIndicator(ui->lbAccessibilityIndicator, TObjCUtils::permCheckAndReqAccessibility(false));
    showIndicator(ui->lbCaptureIndicator, TObjCUtils::permScreenCaptureIsAllowed(fScreenProbe));
}

void TfmMacSystemPermissions::on_pbClose_clicked()
{
    accept();
}

void TfmMacSystemPermissions::on_pbSetupAccessibility_clicked()
{
    TObjCUtils::permCheckAndReqAccessibility(false);
    TObjCUtils::permShowAccessibilityDialog();
    // Refreshing at once shows the new answer without waiting for the next timer tick.
    updateView();
}

void TfmMacSystemPermissions::on_pbSetupScreenRecording_clicked()
{
    // updateView is not called here; the running timer picks up the new answer on its next tick.
    fScreenProbe = true;
    TObjCUtils::permCheckAndReqScreenCapture();
    TObjCUtils::permShowScreenCaptureDialog();
}
