/*
 * Polls a condition every few milliseconds until it holds or the time runs out. Only on the
 * application's thread does it also run pending events and deferred deletions, since other threads
 * can't serve that loop.
 */
#include "pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

namespace kolvo::test {

bool pumpUntil(const std::function<bool()> &aCond, int aMs)
{
    QElapsedTimer t;
    t.start();
    while (!aCond()) {
        if (t.elapsed() > aMs)
            return false;
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QThread::msleep(2);
    }
    return true;
}

} // namespace kolvo::test
