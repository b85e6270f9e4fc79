#pragma once
// The settings window, the whole "-config" role: a dashboard with the
// connection state, the listening port, IPv6, the single access password
// and the connection-permission options. It runs a settings server of its
// own on its working record (so that the ID-connection dialog works without
// a service) and saves once, on OK, through the locked load-change-save of
// the settings file: the file as it stands then, plus what this window
// edits. The ID-server section is the service's to keep current; the
// window writes its own only when no service runs and its dialogs changed it.
//
// Threads: the GUI thread owns every widget; the client's channel thread
// only hands replies over; the own server's channel threads read and
// replace fOpt under its record mutex, which the GUI thread holds too for
// every read or change of fOpt.

#include "host/records/host_opt.h"
#include "relix/relix_settings_client.h"
#include "ui/status_freshness.h"

#include <QByteArray>
#include <QDialog>
#include <QTimer>

#include <atomic>
#include <thread>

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

    // The password, the user list and the single-password switch are saved
    // only when edited here, so that a change another process made meanwhile
    // (the agent panel's new password) is kept.
    bool fPasswordChanged = false;
    bool fUsersChanged = false;

    // The settings file was there but could not be read: the window shows
    // defaults and the file stays as it is.
    bool fFileUnreadable = false;

public slots:
    // Ends the window's IPC at once, before the role lets go of its marker:
    // a "Settings" chosen right after OK or Cancel must find neither this
    // window's marker nor its endpoint.
    void done(int r) override;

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
    // Writes this window's edits (and aRelix, when given) into the file as
    // it stands now; on a failure says why and returns false.
    bool store(THostOptRelix *aRelix);
    QByteArray ownRelixSection();
    // OK's save, once the service's heartbeat has told whether it runs.
    void finishAccept(bool aServiceRuns);
    // Ends a heartbeat test still running and joins its thread.
    void stopServiceCheck();

    // The single-password switch and the ID-server section as loaded.
    bool fLoadedSinglePassword = false;
    QByteArray fLoadedRelix;
    TStatusFreshness fStatusFreshness;
    // The heartbeat test of OK (it takes seconds for a marker that no longer
    // beats), run beside the GUI thread; fAccepting while it runs.
    std::thread fServiceCheck;
    std::atomic<bool> fServiceCheckStop{false};
    bool fAccepting = false;
};
