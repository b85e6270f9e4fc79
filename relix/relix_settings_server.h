#pragma once
// The local settings server of the service and of the settings window: the
// windows read the status and change the ID-server settings, the Relix ID
// and the access password through it. Owned by its role's module (or the
// settings window), which hands it the process's ID-server manager and
// status record; each request is handled in the thread of the channel that
// carried it.

#include "common/ipc_manager.h"
#include "common/ipc_server.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>

class THostOpt;
class THostSessionManager;
class TRelixManager;
class TIpcChannel;

class TRelixSettingsServer : public QObject
{
    Q_OBJECT
public:
    // A request that moves the ID-server connection waits this long between
    // the stop and the new start.
    static constexpr int RestartDelayMs = 2000;
    // How often that wait looks whether its channel is being closed.
    static constexpr int RestartPollMs = 50;
    // Local clients served at once (each holds threads of its own); one
    // more is closed as soon as it is accepted.
    static constexpr int MaxConnections = 16;

    // aOpt: the settings record to work on (not owned); null means the file.
    // aManager and aStatus: the process's ID-server manager and the session
    // table whose serialised form is the status reply; both outlive it.
    TRelixSettingsServer(THostOpt *aOpt, TRelixManager &aManager, THostSessionManager &aStatus);
    ~TRelixSettingsServer() override;

    // False when no endpoint name is set or listening fails; a leftover
    // endpoint of the same name is removed first.
    bool startListen();

    // Destroyed in reverse: the name, the channels (closed and waited
    // for), then the listener.
    TIpcServer fIpcServer;
    TIpcManager fIpcManager;
    QString fIpcName;
    THostOpt *fHostOpt = nullptr;

public slots:
    void newIpcConnectionHandler(quintptr aSocketDescriptor);
    // One request; aMsgData is the request message's XML text. Runs in the
    // channel's thread.
    void processXmlMsg(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData);

private:
    // The settings as they stand now, from the record or from the file.
    void takeSettings(THostOpt &aCopy);
    // Applies aChange to the current settings and stores the result, as one
    // step that no other writer can split (the record's mutex, or the file
    // lock around load-change-save); aCopy ends up holding what was stored.
    // False, with nothing stored, when the store fails.
    bool changeSettings(THostOpt &aCopy, const std::function<void(THostOpt &)> &aChange);

    void replyStatus(TIpcChannel &aChannel);
    void switchOn(TIpcChannel &aChannel, bool aNewId);
    void switchOff();
    void storeRelixSettings(TIpcChannel &aChannel, const QByteArray &aMsgData);
    void newPassword(TIpcChannel &aChannel);
    void replyPanelPosition(TIpcChannel &aChannel);
    void replyRelixSettings(TIpcChannel &aChannel, const QByteArray &aMsgData);
    static void replyCode(TIpcChannel &aChannel, int aCode, const QString &aReason = QString());

    TRelixManager &fRelixManager;
    THostSessionManager &fStatus;

    // Changing requests run one at a time in the process, each with its
    // stop, change and start of the ID-server connection, so that two
    // clients never interleave them.
    static inline QMutex fChangeMutex;
};
