#pragma once
// The windows' side of the settings IPC: finds the settings server to use by
// the single-instance markers, holds the one channel to it and reports every
// reply through processXmlMsg in that channel's thread. Owned by a window
// (agent panel, settings window, ID-connection dialog), which calls
// stopSignals before it goes; the destructor closes and joins the channel.

#include "common/ipc_manager.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class TIpcChannel;
class TMyMessage;

class TRelixSettingsClient : public QObject
{
    Q_OBJECT
public:
    TRelixSettingsClient();
    ~TRelixSettingsClient() override;

    // The endpoint of the settings server to use: the service's when its
    // per-user marker exists, else the global-marker endpoint (where nothing
    // listens), else the settings window's; "" when no marker exists.
    static QString findHostIpc();

    // Opens the channel to aName (or to the remembered name when aName is
    // empty); false when there is no name. Whether the connection comes up
    // shows only in the replies.
    bool connectIpc(const QString &aName = QString());
    // No reply reaches the owner after this returns.
    void stopSignals();
    // Ends the channel and joins its thread; requests then go nowhere.
    void close();
    // Queues a request on the channel (to no one when there is none).
    void sendMsg(TMyMessage *aMsg);

    TIpcManager fIpcManager;
    QString fIpcName;

signals:
    void processXmlMsg(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData);

private:
    // Joined and freed by the destructor, so no channel thread outlives
    // the client.
    std::vector<std::unique_ptr<TIpcChannel>> fChannels;
};
