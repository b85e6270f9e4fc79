#include "relix/relix_manager.h"

#include "common/tick_count.h"
#include "relix/relix_ctrl_thread.h"
#include "relix/relix_log.h"
#include "relix/relix_wire.h"
#include "relix/relix_work_thread.h"

#include <QMutexLocker>
#include <QThread>

#include <algorithm>

TRelixManager::TRelixManager()
    : QObject(nullptr)
{
}

TRelixManager::TRelixManager(QObject *parent)
    : QObject(parent)
{
}

TRelixManager::~TRelixManager()
{
    // The service shuts down before main returns; this only catches owners
    // that did not (a test process).
    shutdown();
}

void TRelixManager::setSettings(THostOptRelix &aSettings)
{
    QMutexLocker lock(&fMutex);
    fSettings.assign(aSettings);
}

void TRelixManager::startIdConnection()
{
    if (fFakeRelix)
        return;
    QMutexLocker serial(&fStartStopMutex);
    QMutexLocker lock(&fMutex);
    // Tested and created under one lock: two requests never make two
    // control threads, which would register one ID twice.
    if (fShutDown || !fCtrlThreads.isEmpty())
        return;
    fStopping = false;
    // A start asked for by the user does not wait out the back-off, and the
    // links it makes start their back-off over from the first step.
    fBackoffMs = 0;
    initCtrlThread(QString(), 0)->start(QThread::InheritPriority);
}

void TRelixManager::stopIdConnection()
{
    if (fFakeRelix)
        return;
    QMutexLocker serial(&fStartStopMutex);
    fStopping = true;
    for (;;) {
        {
            QMutexLocker lock(&fMutex);
            if (fCtrlThreads.isEmpty())
                return;
            for (TRelixCtrlThread *t : qAsConst(fCtrlThreads))
                t->stopConnection();
        }
        QThread::msleep(relix::StopPollMs);
    }
}

bool TRelixManager::getActive()
{
    QMutexLocker lock(&fMutex);
    return !fCtrlThreads.isEmpty();
}

bool TRelixManager::getEnabled()
{
    QMutexLocker lock(&fMutex);
    return fSettings.fUseRelix;
}

bool TRelixManager::getConnected()
{
    QMutexLocker lock(&fMutex);
    for (TRelixCtrlThread *t : qAsConst(fCtrlThreads)) {
        if (t->fConnected)
            return true;
    }
    return false;
}

bool TRelixManager::getConnecting()
{
    QMutexLocker lock(&fMutex);
    for (TRelixCtrlThread *t : qAsConst(fCtrlThreads)) {
        if (t->fConnecting)
            return true;
    }
    return false;
}

QString TRelixManager::getRelix()
{
    QMutexLocker lock(&fMutex);
    return fSettings.fRelixId;
}

TRelixCtrlThread *TRelixManager::initCtrlThread(const QString &aHost, int aDelayMs)
{
    auto *t = new TRelixCtrlThread(*this);
    t->moveToThread(thread());
    t->fRedirectHost = aHost;
    t->fStartDelayMs = aDelayMs;
    fCtrlThreads.append(t);
    connect(t, &QThread::finished, this, &TRelixManager::ctrlThreadFinishedHandler);
    return t;
}

int TRelixManager::nextBackoff(const TRelixCtrlThread &aThread)
{
    // A thread that found no ID has already waited its second; one that heard
    // from the server or held its registration has a working link.
    if (aThread.fNoRelixId)
        return 0;
    const bool settled = aThread.fRegisteredTick > 0 && aThread.fEndedTick - aThread.fRegisteredTick >= relix::LinkSettledMs;
    if (aThread.fGotMessage || settled) {
        fBackoffMs = 0;
        return 0;
    }
    fBackoffMs = fBackoffMs == 0 ? relix::BackoffFirstMs : qMin(fBackoffMs * 2, relix::BackoffMaxMs);
    return fBackoffMs;
}

void TRelixManager::ctrlThreadFinishedHandler()
{
    auto *t = static_cast<TRelixCtrlThread *>(sender());
    QMutexLocker lock(&fMutex);
    // A queued notice may outlive its thread (shut down meanwhile), and a new
    // thread may sit at the same address: only a listed, finished one counts.
    if (!fCtrlThreads.contains(t) || !t->isFinished())
        return;
    fCtrlThreads.removeOne(t);
    const QString redirect = t->fNextRedirectHost;
    t->wait();
    // A thread ended by a stop says nothing about the server: the back-off
    // stays where it was.
    if (fStopping || fShutDown) {
        delete t;
        return;
    }
    const int delay = nextBackoff(*t);
    delete t;
    if (delay > 0)
        qCDebug(lcRelix) << "ID server: next control connection in" << delay << "ms";
    initCtrlThread(redirect, delay)->start(QThread::InheritPriority);
}

bool TRelixManager::startWorkThread(bool aUseDefaultServer, const QString &aHost, int aPort, const QString &aPinHash)
{
    QMutexLocker lock(&fMutex);
    if (fShutDown)
        return false;
    // Finished ones wait for the main thread to delete them; only running
    // ones count.
    const auto running = std::count_if(fWorkThreads.cbegin(), fWorkThreads.cend(),
                                       [](TRelixWorkThread *w) { return !w->isFinished(); });
    if (running >= relix::MaxRelayThreads) {
        qCDebug(lcRelix) << "ID server: relay request dropped," << running << "relays running";
        return false;
    }
    auto *w = new TRelixWorkThread(*this, aUseDefaultServer, aHost, aPort, aPinHash, nullptr);
    w->moveToThread(thread());
    // Straight to the manager's own signal: the control thread that asked for
    // the relay may be gone before the handshake ends.
    connect(w, &TRelixWorkThread::processConnection, this, &TRelixManager::processConnection, Qt::DirectConnection);
    connect(w, &QThread::finished, this, &TRelixManager::workThreadFinishedHandler);
    fWorkThreads.append(w);
    w->start(QThread::InheritPriority);
    return true;
}

void TRelixManager::workThreadFinishedHandler()
{
    // Every finished relay thread goes, whichever notice this is: a notice
    // may also arrive after shutdown deleted its sender.
    QMutexLocker lock(&fMutex);
    for (int i = fWorkThreads.size() - 1; i >= 0; --i) {
        TRelixWorkThread *w = fWorkThreads.at(i);
        if (w->isFinished()) {
            fWorkThreads.removeAt(i);
            w->wait();
            delete w;
        }
    }
}

int TRelixManager::workThreadCount()
{
    QMutexLocker lock(&fMutex);
    return fWorkThreads.size();
}

void TRelixManager::shutdown()
{
    QList<TRelixCtrlThread *> ctrl;
    QList<TRelixWorkThread *> work;
    {
        QMutexLocker lock(&fMutex);
        fShutDown = true;
        fStopping = true;
        ctrl.swap(fCtrlThreads);
        work.swap(fWorkThreads);
    }
    // Joined outside the lock: a relay thread may be waiting for it to read
    // the check-IP map.
    for (TRelixCtrlThread *t : qAsConst(ctrl))
        t->stopConnection();
    for (TRelixWorkThread *w : qAsConst(work))
        w->stopConnection();
    for (TRelixCtrlThread *t : qAsConst(ctrl)) {
        t->wait();
        delete t;
    }
    for (TRelixWorkThread *w : qAsConst(work)) {
        w->wait();
        delete w;
    }
}

void TRelixManager::reopen()
{
    QMutexLocker lock(&fMutex);
    fShutDown = false;
    fStopping = false;
    fBackoffMs = 0;
}

bool TRelixManager::putCheckIp(const QString &aKey, const QString &aValue, const QString &aSourceAddress)
{
    QMutexLocker lock(&fMutex);
    return fCheckIpMap.put(aKey, aValue, aSourceAddress);
}

void TRelixManager::clearCheckIp()
{
    QMutexLocker lock(&fMutex);
    fCheckIpMap.clear();
}

QString TRelixManager::checkIpValue(const QString &aKey)
{
    QMutexLocker lock(&fMutex);
    return fCheckIpMap.value(aKey);
}

int TRelixManager::checkIpCount()
{
    QMutexLocker lock(&fMutex);
    return fCheckIpMap.size();
}
