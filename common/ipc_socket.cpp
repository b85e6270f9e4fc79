/*
 * Runs one local connection in its own thread: run() adopts an accepted descriptor on the server
 * side or connects by endpoint name on the client side, wires readyRead and disconnected directly,
 * then hands over to the base class's runLoop.
 */
#include "common/ipc_socket.h"

#include "common/local_endpoint.h"

#include <QLocalSocket>

#include <unistd.h>

TIpcSocket::TIpcSocket()
{
    // Set at construction so that run(), which passes fConnectTimeout to waitForConnected, already
    // sees the local values.
    fReadTimeout = LocalReadTimeoutMs;
    fConnectTimeout = LocalConnectTimeoutMs;
}

TIpcSocket::~TIpcSocket()
{
    stopThread();
}

void TIpcSocket::run()
{
    fServerSide = fSocketDescriptor != 0;
    auto *socket = new QLocalSocket();
    beginRun(socket);
    if (fServerSide) {
        if (!socket->setSocketDescriptor(fSocketDescriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            ::close(int(fSocketDescriptor));
            requestInterruption();
            endRun();
            return;
        }
    }
    connect(socket, &QIODevice::readyRead, this, &TIpcSocket::readyReadHandler, Qt::DirectConnection);
    // Direct, as on TCP: the object's own thread runs no event loop.
    connect(socket, &QLocalSocket::disconnected, this, &TIpcSocket::disconnectedHandler, Qt::DirectConnection);
    if (!fServerSide) {
        socket->connectToServer(TLocalEndpoint::path(fHost), QIODevice::ReadWrite);
        if (!socket->waitForConnected(fConnectTimeout)) {
            requestInterruption();
            endRun();
            return;
        }
    }
    runLoop();
    endRun();
}
