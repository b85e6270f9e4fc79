#pragma once
// Listener of a local endpoint: it only reports the descriptor of each
// accepted connection, after checking that the peer runs under this user.

#include <QLocalServer>

class TIpcServer : public QLocalServer
{
    Q_OBJECT
public:
    explicit TIpcServer(QObject *parent = nullptr) : QLocalServer(parent) {}

    // Listens on the endpoint name in this user's folder with user-only
    // access; a failure is reported on stderr.
    bool listenEndpoint(const QString &name);
    // Removes a socket file left behind by a process that ended.
    static bool removeEndpoint(const QString &name);

signals:
    void processNewConnection(quintptr aSocketDescriptor);

protected:
    void incomingConnection(quintptr socketDescriptor) override;
};
