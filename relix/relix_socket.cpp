/*
 * Manages the single socket of an ID-server link thread under fSocketMutex. connectSocket replaces
 * the socket and waits for it to connect. dropSocket detaches, terminates, joins and deletes it.
 * stopConnection can be called from another thread: it sets the interruption flag and terminates
 * whichever socket is current.
 */
#include "relix/relix_socket.h"

#include "common/tick_count.h"
#include "relix/relix_wire.h"

#include <QMutexLocker>

void TRelixLinkThread::stopConnection()
{
    requestInterruption();
    QMutexLocker lock(&fSocketMutex);
    if (fSocket)
        fSocket->myTerminate();
}

void TRelixLinkThread::dropSocket()
{
    TTCPSocket *socket = nullptr;
    {
        QMutexLocker lock(&fSocketMutex);
        socket = fSocket;
        // The socket is detached under the lock but terminated and joined outside it, so
        // stopConnection never waits on the join.
        fSocket = nullptr;
    }
    if (!socket)
        return;
    socket->requestInterruption();
    socket->myTerminate();
    socket->wait();
    delete socket;
}

bool TRelixLinkThread::connectSocket(const QString &aHost, int aPort, int aWaitMs, int aDelayMs)
{
    dropSocket();
    auto *socket = new TTCPSocket();
    socket->fHost = aHost;
    socket->fPort = quint16(aPort);
    socket->fConnectTimeout = aWaitMs;
    {
        QMutexLocker lock(&fSocketMutex);
        fSocket = socket;
    }
    // A stop during the delay returns with the new socket stored but never started.
    if (aDelayMs > 0 && !relix::sleepUnlessInterrupted(this, aDelayMs))
        return false;
    // Started under the lock, so a stop either ends the running socket or
    // comes first and is seen here.
    {
        QMutexLocker lock(&fSocketMutex);
        if (isInterruptionRequested())
            return false;
        socket->start(QThread::InheritPriority);
    }
    // Example: with aWaitMs 7000 the wait gives up 7 s after the start, checking every StopPollMs.
    // A socket thread that terminates or finishes first fails the wait at once.
    const qint64 end = TTickCount::getTickCount() + aWaitMs;
    while (!socket->isConnected()) {
        if (isInterruptionRequested() || socket->isTerminated() || socket->isFinished() ||
            TTickCount::getTickCount() >= end)
            return false;
        QThread::msleep(relix::StopPollMs);
    }
    return true;
}
