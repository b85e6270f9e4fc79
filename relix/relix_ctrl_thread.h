#pragma once
// One control connection to the ID server: picks the server, registers the
// Relix ID, then acts on the server's messages until the link ends. Created
// by TRelixManager with the main thread's affinity and deleted by it after
// it finished; the thread owns its socket and hands relay requests to the
// manager that created it.

#include "relix/relix_socket.h"

#include <QString>

#include <atomic>

class TMyMessage;
class TMySocketBase;
class TRelixManager;

class TRelixCtrlThread : public TRelixLinkThread
{
    Q_OBJECT
public:
    explicit TRelixCtrlThread(TRelixManager &aManager);
    ~TRelixCtrlThread() override;

    std::atomic<bool> fConnected{false};
    std::atomic<bool> fConnecting{true};
    bool fUseDefaultServer = false;
    QString fRedirectHost;
    QString fNextRedirectHost;
    QString fHost;
    int fPort = 0;
    QString fPinHash;
    // Wait before the first attempt (the manager's back-off).
    int fStartDelayMs = 0;

    // How the connection went, read by the manager once the thread finished.
    bool fNoRelixId = false;
    bool fGotMessage = false;
    qint64 fRegisteredTick = 0;
    qint64 fEndedTick = 0;

    void processMsg(TTCPSocket &aSocket, TMyMessage &aMsg);

signals:
    void processConnection(TMySocketBase &aSocket);

protected:
    void run() override;

private:
    bool connectAttempt(int aAttempt);

    TRelixManager &fManager;
};
