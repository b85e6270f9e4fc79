#include "common/tcp_server.h"

void TTcpServerThread::run()
{
    TTCPSocket socket;
    socket.fSocketDescriptor = fSocketDescriptor;
    {
        QMutexLocker lock(&fSocketLocker);
        fSocket = &socket;
    }
    if (!isInterruptionRequested()) {
        socket.start(QThread::InheritPriority);
        if (socket.waitConnected(ConnectWaitMs))
            emit process(socket);
    }
    QMutexLocker lock(&fSocketLocker);
    fSocket = nullptr;
}

void TTcpServerThread::stopConnection()
{
    requestInterruption();
    QMutexLocker lock(&fSocketLocker);
    if (fSocket)
        fSocket->myTerminate();
}

TTcpServer::~TTcpServer()
{
    close();
    QSet<TTcpServerThread *> threads;
    {
        QMutexLocker lock(&fThreadsLocker);
        threads = fThreads;
    }
    for (TTcpServerThread *thread : threads)
        thread->stopConnection();
    // Unbounded: a stopped connection's reads fail at once, and its handler
    // joins what it started before it returns.
    for (TTcpServerThread *thread : threads)
        thread->wait();
}

void TTcpServer::incomingConnection(qintptr socketDescriptor)
{
    auto *thread = new TTcpServerThread(socketDescriptor, nullptr);
    {
        QMutexLocker lock(&fThreadsLocker);
        fThreads.insert(thread);
    }
    // Leaves the set from the connection's own thread, before the thread
    // object can be deleted, so the set never holds a freed thread.
    connect(thread, &QThread::finished, this, [this, thread] {
        QMutexLocker lock(&fThreadsLocker);
        fThreads.remove(thread);
    }, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &TTcpServerThread::process, this, &TTcpServer::process, Qt::DirectConnection);
    thread->start(QThread::InheritPriority);
}
