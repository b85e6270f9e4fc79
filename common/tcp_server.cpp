#include "common/tcp_server.h"

void TTcpServerThread::run()
{
    TTCPSocket socket;
    socket.fSocketDescriptor = fSocketDescriptor;
    socket.start(QThread::InheritPriority);
    if (socket.waitConnected(ConnectWaitMs))
        emit process(socket);
}

void TTcpServer::incomingConnection(qintptr socketDescriptor)
{
    auto *thread = new TTcpServerThread(socketDescriptor, nullptr);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &TTcpServerThread::process, this, &TTcpServer::process, Qt::DirectConnection);
    thread->start(QThread::InheritPriority);
}
