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
    bool served = false;
    if (!isInterruptionRequested()) {
        if (!TDescriptorLimit::startThread(socket)) {
            ::close(int(fSocketDescriptor)); // no thread: the socket never adopts it
        } else if (socket.waitConnected(ConnectWaitMs)) {
            served = true;
            emit process(socket);
        }
    }
    QMutexLocker lock(&fSocketLocker);
    fServed = served;
    fEndedEstablished = socket.isEstablished();
    fSocket = nullptr;
}

void TTcpServerThread::stopConnection()
{
    requestInterruption();
    QMutexLocker lock(&fSocketLocker);
    if (fSocket)
        fSocket->myTerminate();
}

bool TTcpServerThread::isEstablished()
{
    QMutexLocker lock(&fSocketLocker);
    return fSocket && fSocket->isEstablished();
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
    fTable.setLimits(total, perAddress, perAddress);
}

void TTcpServer::setVouched(TVouched vouched)
{
    QMutexLocker lock(&fThreadsLocker);
    fVouched = std::move(vouched);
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

TConnectionTable::TId TTcpServer::admit(const QString &address)
{
    QMutexLocker lock(&fThreadsLocker);
    TConnectionTable::TId id = 0;
    TConnectionTable::TId displaced = 0;
    // A connection given up for a newcomer frees its descriptors only once
    // its thread has ended, so it makes no room for them.
    if (TDescriptorLimit::haveRoomFor(DescriptorsPerConnection)) {
        const auto established = [this](TConnectionTable::TId slot) {
            TTcpServerThread *thread = fBySlot.value(slot);
            return thread && thread->isEstablished();
        };
        const bool vouched = fVouched && fVouched(address);
        id = fTable.admit(address, TTickCount::getTickCount(), vouched, established, &displaced);
    }
    if (displaced) {
        if (TTcpServerThread *thread = fBySlot.take(displaced))
            thread->stopConnection();
        ++fDisplaced;
        reportLocked("connection still opening closed to make room");
    } else if (!id) {
        ++fRefused;
        reportLocked("connection refused (limit reached)");
    }
    return id;
}

void TTcpServer::reportLocked(const char *what)
{
    const qint64 now = TTickCount::getTickCount();
    if (now - fLastRefusalReport < RefusalReportMs)
        return;
    fLastRefusalReport = now;
    qCDebug(lcCommon).nospace() << "TTcpServer: " << what << "; refused so far: " << fRefused
                                << ", closed to make room so far: " << fDisplaced;
}

void TTcpServer::release(TTcpServerThread *thread, TConnectionTable::TId id)
{
    QMutexLocker lock(&fThreadsLocker);
    if (!fThreads.remove(thread))
        return;
    fBySlot.remove(id);
    // Only a connection served and ended before it proved anything counts
    // against its network: one this listener failed to serve is not its
    // peer's doing.
    fTable.remove(id, TTickCount::getTickCount(), thread->endedUnfinished());
}

void TTcpServer::incomingConnection(qintptr socketDescriptor)
{
    const QString address = peerAddressOf(socketDescriptor);
    const TConnectionTable::TId id = admit(address);
    if (!id) {
        ::close(int(socketDescriptor));
        return;
    }
    auto *thread = new TTcpServerThread(socketDescriptor, nullptr);
    {
        QMutexLocker lock(&fThreadsLocker);
        fThreads.insert(thread);
        fBySlot.insert(id, thread);
    }
    // Leaves the set from the connection's own thread, before the thread
    // object can be deleted, so the set never holds a freed thread.
    connect(thread, &QThread::finished, this, [this, thread, id] { release(thread, id); }, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &TTcpServerThread::process, this, &TTcpServer::process, Qt::DirectConnection);
    if (!TDescriptorLimit::startThread(*thread)) {
        // No thread could be made: this connection ends, the service goes on.
        release(thread, id);
        ::close(int(socketDescriptor));
        delete thread;
    }
}
