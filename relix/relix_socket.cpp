#include "relix/relix_socket.h"

#include "common/tick_count.h"
#include "relix/relix_wire.h"

#include <QMutexLocker>

TRelixSocket::~TRelixSocket()
{
    stopThread();
}

void TRelixSocket::readyReadHandler()
{
    // Only while every byte is taken as it comes: a held-back read (before a
    // TLS handshake) must leave the device alone.
    if (fSocket && fConnected && !fTerminated && fReadLimit.load() < 0 && fSocket->bytesAvailable() == 0) {
        char c = 0;
        const qint64 got = fSocket->read(&c, 1);
        if (got < 0) {
            disconnectedHandler();
            return;
        }
        if (got == 1) {
            QMutexLocker lock(&fBufferLocker);
            fReadBuffer.append(c);
        }
    }
    TTCPSocket::readyReadHandler();
}

void TRelixLinkThread::stopConnection()
{
    requestInterruption();
    QMutexLocker lock(&fSocketMutex);
    if (fSocket)
        fSocket->myTerminate();
}

void TRelixLinkThread::dropSocket()
{
    TRelixSocket *socket = nullptr;
    {
        QMutexLocker lock(&fSocketMutex);
        socket = fSocket;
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
    auto *socket = new TRelixSocket();
    socket->fHost = aHost;
    socket->fPort = quint16(aPort);
    socket->fConnectTimeout = aWaitMs;
    {
        QMutexLocker lock(&fSocketMutex);
        fSocket = socket;
    }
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
    const qint64 end = TTickCount::getTickCount() + aWaitMs;
    while (!socket->isConnected()) {
        if (isInterruptionRequested() || socket->isTerminated() || socket->isFinished() ||
            TTickCount::getTickCount() >= end)
            return false;
        QThread::msleep(relix::StopPollMs);
    }
    return true;
}
