/*
 * A QLocalServer whose endpoints sit in this user's socket folder with user-only access; each
 * accepted descriptor is sent out by signal only after its peer's uid matches this process's.
 */
#include "common/ipc_server.h"

#include "common/local_endpoint.h"
#include "common/report.h"

#include <unistd.h>

bool TIpcServer::listenEndpoint(const QString &name)
{
    QString error;
    if (TLocalEndpoint::ensureDirectory(&error)) {
        setSocketOptions(QLocalServer::UserAccessOption);
        if (listen(TLocalEndpoint::path(name)))
            return true;
        error = errorString();
    }
    kolvo::reportToUser(QStringLiteral("cannot listen on local endpoint %1: %2").arg(name, error));
    return false;
}

bool TIpcServer::removeEndpoint(const QString &name)
{
    return QLocalServer::removeServer(TLocalEndpoint::path(name));
}

void TIpcServer::incomingConnection(quintptr socketDescriptor)
{
    // A process of another user never reaches a handler.
    if (!TLocalEndpoint::peerIsSameUser(qintptr(socketDescriptor))) {
        ::close(int(socketDescriptor));
        return;
    }
    // A refused descriptor was closed above because no socket object had taken it; an accepted one
    // is left to the signal's receiver.
    emit processNewConnection(socketDescriptor);
}
