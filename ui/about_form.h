#pragma once
// The about box: product title, version with build and beta number, the
// feedback and rights boxes, the library versions behind the version line
// and the licence text behind its button. A modal dialog of the GUI thread,
// opened from the agent panel's menu.

#include <QDialog>
#include <QString>

class Ui_TAboutForm;

class TAboutForm : public QDialog
{
    Q_OBJECT
public:
    explicit TAboutForm(QWidget *parent);
    ~TAboutForm() override;

    // " [beta N]" of this build; empty for a release.
    static QString betaSuffix();
    // "Version: 1.0.19.q (70511) [beta 19]", the prefix translated.
    static QString versionText();
    // The text of the "Libraries" box: three lines, each ended by "\n".
    static QString librariesText();

    Ui_TAboutForm *ui = nullptr;

private slots:
    void on_lbVersion_linkActivated(const QString &link);
    void on_pbLicAgreement_clicked();
};
