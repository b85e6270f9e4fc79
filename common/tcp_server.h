#pragma once
// The service's TCP listener: every accepted connection gets a thread of its
// own, which wraps the descriptor in a TTCPSocket and runs the connection's
// whole handler (connected directly to `process`) inside that thread.

#include "common/tcp_socket.h"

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

signals:
    void process(TMySocketBase &aSocket);

protected:
    void run() override;
};

class TTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TTcpServer(QObject *parent = nullptr) : QTcpServer(parent) {}

signals:
    void process(TMySocketBase &aSocket);

protected:
    void incomingConnection(qintptr socketDescriptor) override;
};
