#include "common/tcp_server.h"

#include "common/common_log.h"
#include "common/descriptor_limit.h"
#include "common/tick_count.h"

#include <QHostAddress>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

void TTcpServerThread::run()
{
    TTCPSocket socket;
    socket.fSocketDescriptor = fSocketDescriptor;
    {
        QMutexLocker lock(&fSocketLocker);
        fSocket = &socket;
    }
    if (!isInterruptionRequested()) {
        if (!TDescriptorLimit::startThread(socket))
            ::close(int(fSocketDescriptor)); // no thread: the socket never adopts it
        else if (socket.waitConnected(ConnectWaitMs))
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

TTcpServer::TTcpServer(QObject *parent) : QTcpServer(parent)
{
    // The system refused an accept (out of descriptors, as a rule) and Qt
    // stopped accepting: try again shortly rather than never.
    connect(this, &QTcpServer::acceptError, this, [this] {
        QTimer::singleShot(AcceptRetryMs, this, [this] { resumeAccepting(); });
    });
}

void TTcpServer::setConnectionLimits(int total, int perAddress)
{
    QMutexLocker lock(&fThreadsLocker);
    fMaxConnections = total;
    fMaxPerAddress = perAddress;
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

namespace {
QString peerAddressOf(qintptr descriptor)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return QString();
    return TTCPSocket::addressText(QHostAddress(reinterpret_cast<const sockaddr *>(&peer)));
}
} // namespace

bool TTcpServer::admit(const QString &address)
{
    QMutexLocker lock(&fThreadsLocker);
    if (fThreads.size() < fMaxConnections && fPerAddress.value(address) < fMaxPerAddress &&
        TDescriptorLimit::haveRoomFor(DescriptorsPerConnection))
        return true;
    ++fRefused;
    const qint64 now = TTickCount::getTickCount();
    if (now - fLastRefusalReport >= RefusalReportMs) {
        fLastRefusalReport = now;
        qCDebug(lcCommon) << "TTcpServer: connection refused (limit reached), refused so far:" << fRefused;
    }
    return false;
}

void TTcpServer::release(TTcpServerThread *thread, const QString &address)
{
    QMutexLocker lock(&fThreadsLocker);
    if (!fThreads.remove(thread))
        return;
    if (--fPerAddress[address] <= 0)
        fPerAddress.remove(address);
}

void TTcpServer::incomingConnection(qintptr socketDescriptor)
{
    const QString address = peerAddressOf(socketDescriptor);
    if (!admit(address)) {
        ::close(int(socketDescriptor));
        return;
    }
    auto *thread = new TTcpServerThread(socketDescriptor, nullptr);
    {
        QMutexLocker lock(&fThreadsLocker);
        fThreads.insert(thread);
        ++fPerAddress[address];
    }
    // Leaves the set from the connection's own thread, before the thread
    // object can be deleted, so the set never holds a freed thread.
    connect(thread, &QThread::finished, this, [this, thread, address] { release(thread, address); },
            Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &TTcpServerThread::process, this, &TTcpServer::process, Qt::DirectConnection);
    if (!TDescriptorLimit::startThread(*thread)) {
        // No thread could be made: this connection ends, the service goes on.
        release(thread, address);
        ::close(int(socketDescriptor));
        delete thread;
    }
}
