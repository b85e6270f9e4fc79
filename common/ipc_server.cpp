#include "common/ipc_server.h"

#include "common/local_endpoint.h"

#include <unistd.h>

#include <cstdio>

bool TIpcServer::listenEndpoint(const QString &name)
{
    QString error;
    if (TLocalEndpoint::ensureDirectory(&error)) {
        setSocketOptions(QLocalServer::UserAccessOption);
        if (listen(TLocalEndpoint::path(name)))
            return true;
        error = errorString();
    }
    std::fprintf(stderr, "kolvo-host: cannot listen on local endpoint %s: %s\n", qPrintable(name),
                 qPrintable(error));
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
    emit processNewConnection(socketDescriptor);
}
