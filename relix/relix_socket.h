#pragma once
// The TCP socket of the ID-server connections. It tells a peer's orderly
// close apart from a quiet link: with an unbuffered device a close only shows
// as a read notice with nothing to read, which the base class passes over,
// so a control link closed by the server would otherwise look alive until
// the silence limit. Owned by the control or relay thread that created it.

#include "common/tcp_socket.h"

#include <QMutex>
#include <QThread>

class TRelixSocket : public TTCPSocket
{
    Q_OBJECT
public:
    TRelixSocket() = default;
    ~TRelixSocket() override;

public slots:
    void readyReadHandler() override;
};

// Base of the control and relay threads: the one socket such a thread owns,
// and a stop that also ends that socket, so a pending connect or read gives
// up at once.
class TRelixLinkThread : public QThread
{
    Q_OBJECT
public:
    // Asks the thread to end and ends its socket.
    void stopConnection();

protected:
    explicit TRelixLinkThread(QObject *parent) : QThread(parent) {}

    // Replaces the socket by a new one for aHost:aPort, started after
    // aDelayMs; true when it connected within aWaitMs. Gives up at once when
    // the thread is asked to stop. The socket stays in fSocket either way.
    bool connectSocket(const QString &aHost, int aPort, int aWaitMs, int aDelayMs);
    void dropSocket();

    QMutex fSocketMutex;
    TRelixSocket *fSocket = nullptr;
};
