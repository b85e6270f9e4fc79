#include "loopback_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QElapsedTimer>

namespace kolvo::test {

LoopbackServerThread::LoopbackServerThread(Handler handler, int perAddress)
    : fHandler(std::move(handler)), fPerAddress(perAddress)
{
    start();
    QElapsedTimer t;
    t.start();
    // fReady is set even when listen fails, so this ends at once with port() still 0; after 5 s it
    // gives up regardless.
    while (!fReady && t.elapsed() < 5000)
        QThread::msleep(5);
}

LoopbackServerThread::~LoopbackServerThread()
{
    QElapsedTimer t;
    t.start();
    // fActive counts handlers inside fHandler; quitting earlier would close the server under them.
    while (fActive > 0 && t.elapsed() < 20000)
        QThread::msleep(10);
    quit();
    wait();
}

void LoopbackServerThread::run()
{
    {
        TTcpServer server;
        // Only the per-address cap comes from the caller; the total cap stays MaxConnections.
        server.setConnectionLimits(TTcpServer::MaxConnections, fPerAddress);
        QObject::connect(
            &server, &TTcpServer::process, &server,
            [this](TMySocketBase &s) {
                {
                    QMutexLocker lock(&fThreadsLock);
                    // A QPointer turns null once its thread object is deleted, which the loop
                    // below relies on.
                    fThreads.append(QPointer<QThread>(QThread::currentThread()));
                }
                ++fActive;
                fHandler(s);
                ++fHandled;
                --fActive;
            },
            Qt::DirectConnection);
        if (server.listen(QHostAddress::LocalHost, 0))
            fPort = server.serverPort();
        fReady = true;
        exec();
        // The server is closed and destroyed before connection threads are waited for.
        server.close();
    }
    // Connection threads free themselves through this thread's events.
    QElapsedTimer t;
    t.start();
    for (;;) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bool alive = false;
        {
            QMutexLocker lock(&fThreadsLock);
            for (const QPointer<QThread> &p : qAsConst(fThreads))
                alive = alive || !p.isNull();
        }
        // Ends once no recorded thread remains, or after 10 s even if some do.
        if (!alive || t.elapsed() > 10000)
            break;
        QThread::msleep(5);
    }
}

} // namespace kolvo::test
