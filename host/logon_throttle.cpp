#include "host/logon_throttle.h"

#include "common/tick_count.h"

#include <QCoreApplication>

#include <algorithm>

TLogonThrottle::TLogonThrottle(int baseDelayMs, int quietHalvingMs)
    : fBaseMs(std::max(1, baseDelayMs)), fQuietMs(std::max(1, quietHalvingMs))
{
}

TLogonThrottle &TLogonThrottle::instance()
{
    static TLogonThrottle *throttle = [] {
        bool ok = false;
        const int base = qEnvironmentVariableIntValue(BaseDelayVariable, &ok);
        auto *t = new TLogonThrottle(ok && base > 0 ? base : BaseDelayMs);
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [t] { t->stop(); });
        return t;
    }();
    return *throttle;
}

qint64 TLogonThrottle::decayedDelay(qint64 now) const
{
    if (fDelayMs <= 0)
        return 0;
    const qint64 quietPeriods = (now - fLastFailureTick) / fQuietMs;
    if (quietPeriods >= 62)
        return 0;
    const qint64 d = fDelayMs >> quietPeriods;
    return d < fBaseMs ? 0 : d;
}

bool TLogonThrottle::waitTurn(const std::atomic<bool> &abort, qint64 deadlineTick, TTurn *turn)
{
    QMutexLocker lock(&fLock);
    const quint64 ticket = fNextTicket++;
    fWaiting.push_back(ticket);
    auto leaveLine = [&] {
        for (auto it = fWaiting.begin(); it != fWaiting.end(); ++it) {
            if (*it == ticket) {
                fWaiting.erase(it);
                break;
            }
        }
        fWake.wakeAll();
    };
    for (;;) {
        if (fStopped || abort) {
            leaveLine();
            return false;
        }
        const qint64 now = TTickCount::getTickCount();
        if (now >= deadlineTick) {
            leaveLine();
            return false;
        }
        const qint64 allowedAt = fDelayMs > 0 ? fLastFailureTick + fDelayMs : 0;
        if (fWaiting.front() == ticket && !fLineHeld && now >= allowedAt) {
            fWaiting.pop_front();
            // While a delay is in force the outcome of this check decides
            // when the next may run.
            if (turn && decayedDelay(now) > 0) {
                fLineHeld = true;
                turn->fHeld = true;
            }
            fWake.wakeAll();
            return true;
        }
        qint64 wait = std::min<qint64>(deadlineTick - now, WaitSliceMs);
        if (now < allowedAt)
            wait = std::min(wait, allowedAt - now);
        fWake.wait(&fLock, static_cast<unsigned long>(std::max<qint64>(1, wait)));
    }
}

void TLogonThrottle::releaseLine(TTurn *turn)
{
    if (turn && turn->fHeld) {
        turn->fHeld = false;
        fLineHeld = false;
    }
    fWake.wakeAll();
}

void TLogonThrottle::reportFailure(TTurn *turn)
{
    QMutexLocker lock(&fLock);
    const qint64 now = TTickCount::getTickCount();
    const qint64 d = decayedDelay(now);
    fDelayMs = d == 0 ? fBaseMs : std::min<qint64>(d * 2, maxDelayMs());
    fLastFailureTick = now;
    releaseLine(turn);
}

void TLogonThrottle::reportSuccess(TTurn *turn)
{
    QMutexLocker lock(&fLock);
    fDelayMs = 0;
    releaseLine(turn);
}

void TLogonThrottle::endTurn(TTurn &turn)
{
    QMutexLocker lock(&fLock);
    releaseLine(&turn);
}

bool TLogonThrottle::acquireHashSlot(const std::atomic<bool> &abort, qint64 deadlineTick)
{
    for (;;) {
        if (fStopped || abort || TTickCount::getTickCount() >= deadlineTick)
            return false;
        if (fHashSlots.tryAcquire(1, WaitSliceMs))
            return true;
    }
}

void TLogonThrottle::releaseHashSlot()
{
    fHashSlots.release();
}

void TLogonThrottle::stop()
{
    QMutexLocker lock(&fLock);
    fStopped = true;
    fWake.wakeAll();
}

qint64 TLogonThrottle::pendingDelayMs()
{
    QMutexLocker lock(&fLock);
    const qint64 now = TTickCount::getTickCount();
    if (fDelayMs <= 0)
        return 0;
    return std::max<qint64>(0, fLastFailureTick + fDelayMs - now);
}
