#pragma once
// A TTcpServer on 127.0.0.1 running in a thread of its own with an event
// loop, so that tests may block in their own thread while connections are
// accepted and served.

#include "common/tcp_server.h"

#include <QMutex>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <functional>

namespace kolvo::test {

class LoopbackServerThread : public QThread
{
public:
    using Handler = std::function<void(TMySocketBase &)>;

    // perAddress: the listener's cap on connections from one address (all
    // of a test's clients come from 127.0.0.1 unless they bind another).
    explicit LoopbackServerThread(Handler handler, int perAddress = TTcpServer::MaxConnectionsPerAddress);
    // Waits (bounded) for running handlers, then stops the listener.
    ~LoopbackServerThread() override;

    quint16 port() const { return fPort; }
    int handled() const { return fHandled; }
    int active() const { return fActive; }

protected:
    void run() override;

private:
    Handler fHandler;
    int fPerAddress;
    std::atomic<quint16> fPort{0};
    std::atomic<bool> fReady{false};
    std::atomic<int> fHandled{0};
    std::atomic<int> fActive{0};
    // The connection threads that ran a handler; they free themselves
    // through the listener's event loop, which waits for them before it ends.
    QMutex fThreadsLock;
    QList<QPointer<QThread>> fThreads;
};

} // namespace kolvo::test
