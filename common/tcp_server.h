#pragma once
// The service's TCP listener: every accepted connection gets a thread of its
// own, which wraps the descriptor in a TTCPSocket and runs the connection's
// whole handler (connected directly to `process`) inside that thread.

#include "common/tcp_socket.h"

#include <QMutex>
#include <QSet>
#include <QTcpServer>
#include <QThread>

class TTcpServerThread : public QThread
{
    Q_OBJECT
public:
    // How long an accepted connection may take to come up before it is dropped.
    static constexpr int ConnectWaitMs = 5000;

    explicit TTcpServerThread(qintptr socketDescriptor, QObject *parent = nullptr)
        : QThread(parent), fSocketDescriptor(socketDescriptor)
    {
    }

    qintptr fSocketDescriptor;

    // Ends the connection from another thread: its socket stops, so the
    // handler's reads fail and the thread runs to its end.
    void stopConnection();

signals:
    void process(TMySocketBase &aSocket);

protected:
    void run() override;

private:
    QMutex fSocketLocker;
    TTCPSocket *fSocket = nullptr;
};

class TTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TTcpServer(QObject *parent = nullptr) : QTcpServer(parent) {}
    // Stops listening and ends every connection still being served, so that
    // no handler outlives the objects it works on.
    ~TTcpServer() override;

signals:
    void process(TMySocketBase &aSocket);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    QMutex fThreadsLocker;
    QSet<TTcpServerThread *> fThreads;
};
