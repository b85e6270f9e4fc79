#pragma once
// The permissions guide: whether this process may capture the screen and
// post input, with a button per permission that asks for it and opens its
// settings. The indicators follow the answers every second while the dialog
// is open. A modal dialog of the GUI thread, opened by the agent panel.

#include <QDialog>
#include <QString>
#include <QTimer>

class QLabel;
class Ui_TfmMacSystemPermissions;

class TfmMacSystemPermissions : public QDialog
{
    Q_OBJECT
public:
    static constexpr int RefreshMs = 1000;
    static inline const QString GrantedImage = QStringLiteral(":/images/sys-access-checked.svg");
    static inline const QString DeniedImage = QStringLiteral(":/images/sys-access-unchecked.svg");

    explicit TfmMacSystemPermissions(QWidget *parent);
    ~TfmMacSystemPermissions() override;

    void updateView();

    QTimer fRefreshTimer;
    // Screen recording is judged by an actual probe once the recorded answer
    // was yes or the user asked for the permission (after a request the
    // recorded answer no longer changes while the process runs).
    bool fScreenProbe = false;
    Ui_TfmMacSystemPermissions *ui = nullptr;

private slots:
    void on_pbClose_clicked();
    void on_pbSetupAccessibility_clicked();
    void on_pbSetupScreenRecording_clicked();

private:
    static void showIndicator(QLabel *aIndicator, bool aGranted);
};
