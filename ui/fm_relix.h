#pragma once
// The ID-connection dialog: switches the ID-server connection on and off,
// asks for a new Relix ID and chooses the ID server, each through a
// settings request to the settings server that the markers choose. Shows
// the ID, the server and the status, polled every three seconds. Run
// modally by the settings window; its client's channel thread hands every
// reply to the GUI thread, and the destructor stops that first.

#include "host/records/host_session_manager.h"
#include "relix/relix_settings_client.h"

#include <QByteArray>
#include <QDialog>
#include <QTimer>

class QCloseEvent;
class TIpcChannel;
class Ui_TfmRelix;

class TfmRelix : public QDialog
{
    Q_OBJECT
public:
    static constexpr int StatusPollMs = 3000;
    static constexpr int ConnectDelayMs = 100;
    static constexpr int FirstStatusDelayMs = 500;
    // A request whose awaited reply has not come by then has failed.
    static constexpr int ReplyTimeoutMs = 5000;

    explicit TfmRelix(QWidget *parent = nullptr);
    ~TfmRelix() override;

    // A fresh int_param for a settings exchange, so that a window acts only
    // on the reply to the request it waits for.
    static qint64 nextExchangeId();

    TRelixSettingsClient fSettingsClient;
    THostSessionManager fStatus;
    QTimer fUpdateTimer;
    Ui_TfmRelix *ui = nullptr;

public slots:
    void processXmlMsgIpcClient(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData);
    void processXmlMsgIpcClientUI(int aMsgCode, const QByteArray &aMsgData);
    void updateRelixTimerHandler();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_actTurnOn_triggered();
    void on_actTurnOff_triggered();
    void on_actGetNewId_triggered();
    void on_actSelectIdServer_triggered();
    void on_pbGetNewId_clicked();
    void on_lbCopy_linkActivated(const QString &link);

private:
    void send(int aCode, const QByteArray &aData = QByteArray(), qint64 aIntParam = 0);
    // Sends a request that the server answers with Done (or Failed).
    void sendAwaitingDone(int aCode, const QByteArray &aData = QByteArray());
    void showStatus(const QByteArray &aMsgData);
    void doneReplied(const QByteArray &aMsgData, bool aFailed);
    void openServerList(const QByteArray &aMsgData);
    void warn(const QString &aText);

    // Requests still waiting for their Done, and the time-out they share.
    int fAwaitingDone = 0;
    QTimer fDoneTimer;
    // The server-list request waiting for its section; 0 when none.
    qint64 fListExchange = 0;
    QTimer fListTimer;
    bool fIdShown = false;
};
