#include "loopback_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kolvo::test {

LoopbackServerThread::LoopbackServerThread(Handler handler) : fHandler(std::move(handler))
{
    start();
    QElapsedTimer t;
    t.start();
    while (!fReady && t.elapsed() < 5000)
        QThread::msleep(5);
}

LoopbackServerThread::~LoopbackServerThread()
{
    QElapsedTimer t;
    t.start();
    while (fActive > 0 && t.elapsed() < 20000)
        QThread::msleep(10);
    quit();
    wait();
}

void LoopbackServerThread::run()
{
    {
        TTcpServer server;
        QObject::connect(
            &server, &TTcpServer::process, &server,
            [this](TMySocketBase &s) {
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
        server.close();
    }
    // Connection threads that ended meanwhile are freed here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace kolvo::test
