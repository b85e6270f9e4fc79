#pragma once
// The settings window, the whole "-config" role: a dashboard with the
// connection state, the listening port, IPv6, the single access password
// and the connection-permission options. It runs a settings server of its
// own on its working record (so that the ID-connection dialog works without
// a service) and saves once, on OK, through the locked load-change-save of
// the settings file: the file as it stands then, plus what this window
// edits, plus the ID-server section that the settings server holds.
//
// Threads: the GUI thread owns every widget; the client's channel thread
// only hands replies over; the own server's channel threads read and
// replace fOpt under its record mutex, which the GUI thread holds too for
// every read or change of fOpt.

#include "host/records/host_opt.h"
#include "relix/relix_settings_client.h"

#include <QByteArray>
#include <QDialog>
#include <QTimer>

class QTreeWidgetItem;
class TIpcChannel;
class TRelixSettingsServer;
class Ui_TfmSettings;

class TfmSettings : public QDialog
{
    Q_OBJECT
public:
    static constexpr int StatusPollMs = 3000;
    static constexpr int ConnectDelayMs = 500;
    static constexpr int RepaintDelayMs = 500;
    // The save waits this long for the settings server's ID-server section.
    static constexpr int SaveReplyTimeoutMs = 5000;
    // Navigation rows carry their page index in this item data role.
    static constexpr int PageRole = Qt::UserRole + 10;
    static constexpr int MinConfirmIntervalSec = 5;

    explicit TfmSettings(QWidget *parent = nullptr);
    ~TfmSettings() override;

    THostOpt fOpt;
    TRelixSettingsServer *fSettingsServer = nullptr;
    TRelixSettingsClient fSettingsClient;
    QTreeWidgetItem *fNavItem = nullptr;
    QTimer fUpdateTimer;
    Ui_TfmSettings *ui = nullptr;

    // The password and the user list are saved only when edited here, so
    // that a change another process made meanwhile is kept.
    bool fPasswordChanged = false;
    bool fUsersChanged = false;

protected slots:
    void processXmlMsgIpcClient(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData);
    void processXmlMsgIpcClientUI(int aMsgCode, const QByteArray &aMsgData);
    void updateRelixTimerHandler();

private slots:
    void on_buttonBox_accepted();
    void on_gbAuthKindSinglePassword_toggled(bool arg1);
    void on_pbCreateSinglePassword_clicked();
    void on_lbVersion_linkActivated(const QString &link);
    void on_twNavigation_itemSelectionChanged();
    void on_buttonBox_rejected();
    void on_pbChangeSinglePassword_clicked();
    void on_pbRemoveSinglePassword_clicked();
    void on_pbPortReset_clicked();
    void on_pbDBIDConfigure_clicked();
    void on_pbChangeUserPwd_clicked();

private:
    void init();
    void initNav();
    void loadSettings();
    void saveSettings();
    void initIpc();
    void updateDashboard();
    void updateUi();
    void showStatus(const QByteArray &aMsgData);
    void saveReplied(const QByteArray &aMsgData);
    // Writes this window's edits (and aRelix, when given) into the file as
    // it stands now, then closes; on a failure warns and stays open.
    void store(THostOptRelix *aRelix);
    void saveFailed(const QString &aText);

    // The exchange whose reply the save waits for; 0 when none.
    qint64 fSaveExchange = 0;
    QTimer fSaveTimer;
};
