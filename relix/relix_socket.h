#pragma once
// Base of the ID-server control and relay threads: the one TCP socket such a
// thread owns, and a stop that also ends that socket, so a pending connect
// or read gives up at once.

#include "common/tcp_socket.h"

#include <QMutex>
#include <QThread>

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
    TTCPSocket *fSocket = nullptr;
};
