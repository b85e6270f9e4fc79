#pragma once
// Whole messages in strict turns over TLS on an established TTCPSocket: each
// side answers every turn of the other with one of its own (10 messages
// follow, 20 nothing to send, 30 closing). The owner queues with sendMsg,
// takes with readMsg and asks for the close with fCloseRequested.

#include "common/tcp_socket.h"

#include <QByteArray>
#include <QList>
#include <QRecursiveMutex>
#include <QThread>

#include <atomic>
#include <functional>

class TOpenSSLMsgTransportThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int VersionWord = 70511;
    static constexpr int TurnMessages = 10;
    static constexpr int TurnNothing = 20;
    static constexpr int TurnClosing = 30;
    static constexpr int ErrorExchange = 10;
    static constexpr int ErrorTls = 20;

    static constexpr int HandshakeTimeoutMs = 10000;
    static constexpr int PassSleepMs = 10;
    static constexpr int IdleSleepMs = 300;
    static constexpr int IdleAfterMs = 1000;
    static constexpr int LongIdleAfterMs = 2000;
    static constexpr int ClosePollMs = 50;
    static constexpr int CloseWaitMs = 2000;
    // An idle pause looks this often whether the connection has ended.
    static constexpr int IdleSliceMs = 50;
    // One message of the logon; anything longer ends the connection.
    static constexpr qint64 MaxMessageBytes = 1024 * 1024;
    // Messages one turn may carry; a turn is read whole before any is handled.
    static constexpr int MaxMessagesPerTurn = 64;
    // Received messages not yet taken by the owner, in bytes: turns keep
    // coming while the owner works (or waits out a password delay), and a
    // logon needs a few small messages. A peer that sends past it is cut off.
    static constexpr qint64 MaxQueuedInBytes = 4 * MaxMessageBytes;

    TOpenSSLMsgTransportThread(TTCPSocket &socket, bool isServer, QByteArray &certificatePem,
                               QByteArray &privateKeyPem);
    ~TOpenSSLMsgTransportThread() override;

    void sendMsg(QByteArray &msg);
    bool readMsg(QByteArray &msg);
    // Whether every message queued so far has been written out.
    bool allSent();
    QByteArray peerCertificate();

    TTCPSocket *fTcpSocket;
    bool fIsServer;
    std::atomic<bool> fStarted{false};
    std::atomic<bool> fCloseRequested{false};
    int fPeerVersion = 0;
    QByteArray fCertificatePem;
    QByteArray fPrivateKeyPem;
    QByteArray fPeerCertificate;
    QRecursiveMutex fInLocker;
    QRecursiveMutex fOutLocker;
    QList<QByteArray> fInList;
    // Bytes in fInList (under fInLocker).
    qint64 fInBytes = 0;
    QList<QByteArray> fOutList;
    std::atomic<int> fErrorCode{0};
    // When set before start: every received message is admitted by it before
    // it is read (false cuts the peer off), in place of the bound on queued
    // bytes; the owner then counts the message until it is done with it.
    // Called in this thread.
    std::function<bool(qint64)> fAdmitMessage;

protected:
    void run() override;

private:
    bool shouldStop() const;
    // Sleeps ms, or less once the connection ends.
    void idlePause(int ms);
    // 0 go on, 1 end without error, -1 failure (error already set).
    int receiveTurn(qint64 &lastReceipt);
    bool sendTurn();
    void fail();
};
