#pragma once
// The service's TCP listener: every accepted connection gets a thread of its
// own, which wraps the descriptor in a TTCPSocket and runs the connection's
// whole handler (connected directly to `process`) inside that thread.

#include "common/connection_table.h"
#include "common/tcp_socket.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QTcpServer>
#include <QThread>

#include <functional>

class TTcpServerThread : public QThread
{
    Q_OBJECT
public:
    // How long an accepted connection may take to come up before it is dropped.
    static constexpr int ConnectWaitMs = 5000;

    explicit TTcpServerThread(qintptr socketDescriptor, QObject *parent = nullptr)
        : QThread(parent), fSocketDescriptor(socketDescriptor)
    {
    }

    qintptr fSocketDescriptor;

    // Ends the connection from another thread: its socket stops, so the
    // handler's reads fail and the thread runs to its end.
    void stopConnection();
    // Whether its handler has marked the connection established.
    bool isEstablished();
    // Whether its handler ran and returned before the connection was
    // established (read once the thread has finished). A connection this
    // side failed to serve (no thread for its socket, or a socket that never
    // came up) is not its peer's doing, so it never counts as unfinished.
    bool endedUnfinished() const { return fServed && !fEndedEstablished; }

signals:
    void process(TMySocketBase &aSocket);

protected:
    void run() override;

private:
    QMutex fSocketLocker;
    TTCPSocket *fSocket = nullptr;
    bool fServed = false;
    bool fEndedEstablished = false;
};

// Connections are capped in total, per peer address and, while the table is
// under pressure, with the same cap per peer network; past a cap, or when too
// few descriptors are left, an accepted socket is closed at once, except that
// a full table may end a connection still in its opening to let the new one
// in, and that addresses the owner vouches for are let in past a full table
// (TConnectionTable).
class TTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int MaxConnections = 256;
    static constexpr int MaxConnectionsPerAddress = 32;
    // Descriptors a served connection opens besides its socket: the event
    // dispatchers of its connection thread and its socket thread.
    static constexpr int DescriptorsPerConnection = 2;
    // Pause before accepting again after the system refused an accept.
    static constexpr int AcceptRetryMs = 100;
    // At most one debug line per this period counts the refused connections.
    static constexpr int RefusalReportMs = 1000;

    explicit TTcpServer(QObject *parent = nullptr);
    // Stops listening and ends every connection still being served, so that
    // no handler outlives the objects it works on.
    ~TTcpServer() override;

    // Caps other than the constants above, for a listener that serves other
    // peers than Viewers (a test's many local clients); perAddress is the
    // cap per network too.
    void setConnectionLimits(int total, int perAddress);

    // Whether the owner vouches for a peer address (it holds a live session
    // or logged on lately). Asked under the listener's lock at every accept,
    // so it must be quick and never call back into the listener.
    using TVouched = std::function<bool(const QString &address)>;
    void setVouched(TVouched vouched);

signals:
    void process(TMySocketBase &aSocket);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    // A slot in the table for a connection from address (0: refused); a
    // connection that gives up its slot for it is stopped here.
    TConnectionTable::TId admit(const QString &address);
    // Frees the slot of a finished thread (or of one that never started); a
    // connection that ended unfinished counts against its network.
    void release(TTcpServerThread *thread, TConnectionTable::TId id);
    // Callers hold fThreadsLocker.
    void reportLocked(const char *what);

    QMutex fThreadsLocker;
    // Every thread still running, also one whose slot went to a newcomer.
    QSet<TTcpServerThread *> fThreads;
    QHash<TConnectionTable::TId, TTcpServerThread *> fBySlot;
    TConnectionTable fTable{MaxConnections, MaxConnectionsPerAddress, MaxConnectionsPerAddress};
    TVouched fVouched;
    qint64 fRefused = 0;
    qint64 fDisplaced = 0;
    qint64 fLastRefusalReport = -RefusalReportMs;
};
