/*
 * Paces password checks per network and overall. A logon holds a TTurn: waitTurn queues it and
 * sleeps on fWake until dispatch, run by the waiting threads themselves, grants it; the caller
 * then reports success or failure, and endTurn releases whatever the turn still holds. A failure
 * sets its network's delay, doubled per failure and halved per quiet period. A credit bucket,
 * refilled one unit per fUnitMs, caps checks overall, and units of checks without a failure are
 * given back. A semaphore separately bounds concurrent hashing, and fLock guards all other shared
 * state.
 */
#include "host/logon_throttle.h"

#include "common/tcp_socket.h"
#include "common/tick_count.h"
#include "host/host_log.h"

#include <QCoreApplication>

#include <algorithm>
#include <tuple>

namespace {

// How often the quiet networks are looked for and forgotten.
constexpr qint64 ForgetScanMs = 1000;
// The dispatch's "nothing to do until" when nothing is pending.
constexpr qint64 IdleDispatchMs = 3600000;

} // namespace

TLogonThrottle::TTurn::TTurn(TLogonThrottle &throttle, const QString &peerAddress, bool vouched)
    : fThrottle(throttle), fNetwork(TTCPSocket::networkText(peerAddress)), fVouched(vouched)
{
}

TLogonThrottle::TLogonThrottle(int baseDelayMs, int quietHalvingMs, int unitRefillMs, qint64 forgetAfterMs,
                               int maxNetworks)
    : fBaseMs(std::max(1, baseDelayMs)), fQuietMs(std::max(1, quietHalvingMs)), fUnitMs(std::max(1, unitRefillMs)),
      fForgetMs(std::max<qint64>(1, forgetAfterMs)), fMaxNetworks(std::max(1, maxNetworks))
{
    // Starts with a full bucket of CeilingBurst units.
    fCreditMs = qint64(fUnitMs) * CeilingBurst;
    fCreditTick = TTickCount::getTickCount();
    fLastForgetTick = fCreditTick;
}

TLogonThrottle &TLogonThrottle::instance()
{
    // Built on first call and never deleted; the base delay comes from the variable when it is a
    // positive integer. The stop hook is connected only if an application exists by then.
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

qint64 TLogonThrottle::decayedDelay(const TNetwork &n, qint64 now) const
{
    // Example: with fQuietMs 60000 and delayMs 8000, 130000 quiet ms make 2 periods, halving twice
    // to 2000.
    const qint64 quietPeriods = (now - n.lastFailureTick) / fQuietMs;
    // The limit avoids shifting by 64 or more, which C++ leaves undefined.
    const qint64 d = quietPeriods >= 62 ? 0 : n.delayMs >> quietPeriods;
    // Below the base delay the history counts as gone, so the next failure starts again at
    // fBaseMs.
    return d < fBaseMs ? 0 : d;
}

void TLogonThrottle::refill(qint64 now)
{
    // Credit grows one ms per elapsed ms up to the ceiling; a backward tick adds nothing.
    fCreditMs = std::min(fCreditMs + std::max<qint64>(0, now - fCreditTick), qint64(fUnitMs) * CeilingBurst);
    fCreditTick = now;
}

void TLogonThrottle::forgetIfQuiet(TNetwork &n, qint64 now)
{
    // A network is forgotten only fForgetMs after its last failure; its entry stays while a turn
    // is present.
    if (n.failing && now - n.lastFailureTick >= fForgetMs) {
        n.failing = false;
        n.delayMs = 0;
        n.failures = 0;
        --fFailingNetworks;
    }
}

void TLogonThrottle::forgetQuiet(qint64 now)
{
    // The full scan runs at most once per ForgetScanMs.
    if (now - fLastForgetTick < ForgetScanMs)
        return;
    fLastForgetTick = now;
    for (auto it = fNetworks.begin(); it != fNetworks.end();) {
        TNetwork &n = it->second;
        forgetIfQuiet(n, now);
        if (!n.failing && n.present == 0)
            it = fNetworks.erase(it);
        else
            ++it;
    }
}

void TLogonThrottle::forgetOldestBeyondBound()
{
    // Evicts, least recent failure first, only networks with no turn present; if all left have
    // turns, the count may stay above the bound.
    while (fFailingNetworks > fMaxNetworks) {
        auto oldest = fNetworks.end();
        for (auto it = fNetworks.begin(); it != fNetworks.end(); ++it) {
            const TNetwork &n = it->second;
            if (n.failing && n.present == 0 &&
                (oldest == fNetworks.end() || n.lastFailureOrder < oldest->second.lastFailureOrder))
                oldest = it;
        }
        // Networks with a check waiting or under way stay; they are few
        // (one check per logon, and connections are bounded).
        if (oldest == fNetworks.end())
            return;
        fNetworks.erase(oldest);
        --fFailingNetworks;
    }
}

TLogonThrottle::TNetwork &TLogonThrottle::enter(TTurn &turn)
{
    // Nodes of a std::map stay where they are while others come and go.
    TNetwork &n = fNetworks[turn.fNetwork];
    ++n.present;
    turn.fPresent = true;
    return n;
}

void TLogonThrottle::leave(TTurn &turn)
{
    // Undoes, each step guarded, the queue place, the in-flight unit and the presence, so a second
    // call does nothing.
    if (turn.fTicket != 0) {
        fQueue.erase(turn.fTicket);
        turn.fTicket = 0;
    }
    auto it = fNetworks.find(turn.fNetwork);
    if (turn.fInFlight) {
        // No outcome: no password was checked, and the unit is not spent.
        turn.fInFlight = false;
        if (it != fNetworks.end())
            it->second.checking = false;
        refill(TTickCount::getTickCount());
        // Refilled first so the returned unit lands on current credit, still capped.
        fCreditMs = std::min(fCreditMs + fUnitMs, qint64(fUnitMs) * CeilingBurst);
    }
    if (!turn.fPresent)
        return;
    turn.fPresent = false;
    if (it == fNetworks.end())
        return;
    TNetwork &n = it->second;
    --n.present;
    // A failing network stays remembered after its last turn leaves.
    if (n.present == 0 && !n.failing)
        fNetworks.erase(it);
}

void TLogonThrottle::changed()
{
    // fDirty makes the next dispatch rescan before fNextDispatchTick.
    fDirty = true;
    fWake.wakeAll();
}

void TLogonThrottle::dispatch(qint64 now)
{
    // Skipped while nothing changed and no release time or credit wait has come.
    if (fStopped || (!fDirty && now < fNextDispatchTick))
        return;
    fDirty = false;
    // Starts an hour out and is pulled in to the earliest network release or credit refill.
    fNextDispatchTick = now + IdleDispatchMs;
    refill(now);
    bool granted = false;
    // Grants as many turns as the credit allows in one pass.
    for (;;) {
        // The first waiting check in turn order whose network may check now.
        TTurn *first = nullptr;
        TNetwork *firstNetwork = nullptr;
        std::tuple<int, qint64, quint64> firstKey;
        for (const auto &[ticket, turn] : fQueue) {
            TNetwork &n = fNetworks[turn->fNetwork];
            if (n.checking)
                continue;
            if (n.failing) {
                const qint64 allowedAt = n.lastFailureTick + n.delayMs;
                if (now < allowedAt) {
                    fNextDispatchTick = std::min(fNextDispatchTick, allowedAt);
                    continue;
                }
            }
            // A failing network counts at least its one failure, so that it
            // never goes before a clean one.
            const std::tuple<int, qint64, quint64> key{turn->fVouched ? 0 : 1, n.failing ? n.failures : 0, ticket};
            if (!first || key < firstKey) {
                first = turn;
                firstNetwork = &n;
                firstKey = key;
            }
        }
        if (!first)
            break;
        // What the bucket must hold for it; those behind it may draw on no
        // more, so they wait too.
        const int units = first->fVouched || !firstNetwork->failing ? 1 : CleanAllowance + 1;
        const qint64 need = qint64(units) * fUnitMs;
        if (fCreditMs < need) {
            // The missing credit refills at one ms per ms, so that is when to look again.
            fNextDispatchTick = std::min(fNextDispatchTick, now + (need - fCreditMs));
            break;
        }
        fCreditMs -= fUnitMs;
        fQueue.erase(first->fTicket);
        first->fTicket = 0;
        first->fGranted = true;
        first->fNumber = ++fTurnsGiven;
        first->fInFlight = true;
        first->fPaced = firstNetwork->failing;
        firstNetwork->checking = true;
        granted = true;
    }
    if (granted)
        fWake.wakeAll();
}

TLogonThrottle::TVerdict TLogonThrottle::waitTurn(TTurn &turn, const std::atomic<bool> &abort, qint64 deadlineTick)
{
    QMutexLocker lock(&fLock);
    // A second call on one turn queues nothing.
    if (turn.fUsed)
        return TVerdict::Stopped; // one check per turn
    turn.fUsed = true;
    qint64 now = TTickCount::getTickCount();
    forgetQuiet(now);
    // The network's own stale failures are forgotten now, even between scans.
    forgetIfQuiet(enter(turn), now);
    turn.fTicket = fNextTicket++;
    turn.fCameAfter = fTurnsGiven;
    const qint64 came = now;
    fQueue.emplace(turn.fTicket, &turn);
    changed();
    for (;;) {
        now = TTickCount::getTickCount();
        dispatch(now);
        if (turn.fGranted) {
            // Not under the lock: a stalled debug stream must not hold every
            // logon.
            lock.unlock();
            qCDebug(lcHost).noquote() << QStringLiteral("password check from %1%2 has turn %3 after %4 ms (%5 turns "
                                                        "given before it came)")
                                             .arg(turn.fNetwork, turn.fVouched ? QStringLiteral(" (vouched)") : QString())
                                             .arg(turn.fNumber)
                                             .arg(now - came)
                                             .arg(turn.fCameAfter);
            return TVerdict::Check;
        }
        if (fStopped || abort || now >= deadlineTick) {
            leave(turn);
            changed();
            return TVerdict::Stopped;
        }
        // At most WaitSliceMs, so abort, which wakes no one, is seen within a slice; at least 1
        // ms, so the loop never spins.
        const qint64 wait = std::min({deadlineTick - now, fNextDispatchTick - now, qint64(WaitSliceMs)});
        fWake.wait(&fLock, static_cast<unsigned long>(std::max<qint64>(1, wait)));
    }
}

void TLogonThrottle::reportFailure(TTurn &turn)
{
    QMutexLocker lock(&fLock);
    // Only a granted, unreported turn counts; a second report does nothing.
    if (!turn.fInFlight)
        return;
    const qint64 now = TTickCount::getTickCount();
    TNetwork &n = fNetworks[turn.fNetwork];
    const qint64 d = decayedDelay(n, now);
    // Example: with fBaseMs 1000, failures in a row wait 1000, 2000, 4000 ms, up to maxDelayMs.
    n.delayMs = d == 0 ? fBaseMs : std::min<qint64>(d * 2, maxDelayMs());
    n.failures = std::min(n.failures + 1, MaxCountedFailures);
    n.lastFailureTick = now;
    n.checking = false;
    // The unit is spent.
    turn.fInFlight = false;
    if (!n.failing) {
        n.failing = true;
        ++fFailingNetworks;
    }
    // The order eviction uses to find the least recent failure.
    n.lastFailureOrder = ++fFailedChecks;
    const qint64 failedSoFar = fFailedChecks;
    const qint64 nextDelayMs = n.delayMs;
    // fInFlight is already false, so leave keeps the spent unit.
    leave(turn);
    // This failure may have made one failing network too many.
    forgetOldestBeyondBound();
    changed();
    // Not under the lock: a stalled debug stream must not hold every logon.
    lock.unlock();
    qCDebug(lcHost).noquote() << QStringLiteral("password check from %1 failed (%2 failed checks so far); its "
                                                "network's next check waits %3 ms")
                                     .arg(turn.fNetwork)
                                     .arg(failedSoFar)
                                     .arg(nextDelayMs);
}

void TLogonThrottle::reportSuccess(TTurn &turn)
{
    QMutexLocker lock(&fLock);
    if (!turn.fInFlight)
        return;
    TNetwork &n = fNetworks[turn.fNetwork];
    // A success wipes the network's history.
    n.delayMs = 0;
    n.failures = 0;
    if (n.failing) {
        n.failing = false;
        --fFailingNetworks;
    }
    // Still in flight: leaving gives the unit back, as the ceiling counts
    // failed checks only.
    leave(turn);
    changed();
}

void TLogonThrottle::endTurn(TTurn &turn)
{
    QMutexLocker lock(&fLock);
    // Nothing held, so an endTurn after a report does nothing.
    if (!turn.fPresent && turn.fTicket == 0 && !turn.fInFlight)
        return;
    leave(turn);
    changed();
}

bool TLogonThrottle::acquireHashSlot(const std::atomic<bool> &abort, qint64 deadlineTick)
{
    // A free slot is taken whatever the deadline: the deadline bounds the
    // wait only.
    for (bool first = true;; first = false) {
        // The first try never blocks and ignores the deadline; later tries wait WaitSliceMs so
        // stop and abort are seen.
        if (fStopped || abort || (!first && TTickCount::getTickCount() >= deadlineTick))
            return false;
        if (fHashSlots.tryAcquire(1, first ? 0 : WaitSliceMs))
            return true;
    }
}

void TLogonThrottle::releaseHashSlot()
{
    // Pairs with each successful acquireHashSlot.
    fHashSlots.release();
}

void TLogonThrottle::stop()
{
    QMutexLocker lock(&fLock);
    // Queued turns are not removed here; each waiter sees fStopped when woken and leaves itself.
    fStopped = true;
    fWake.wakeAll();
}

qint64 TLogonThrottle::pendingDelayMs(const QString &address)
{
    QMutexLocker lock(&fLock);
    auto it = fNetworks.find(TTCPSocket::networkText(address));
    if (it == fNetworks.end() || !it->second.failing)
        return 0;
    const qint64 now = TTickCount::getTickCount();
    // Time until the network may check again; the credit bucket is not counted.
    return std::max<qint64>(0, it->second.lastFailureTick + it->second.delayMs - now);
}

qint64 TLogonThrottle::failedChecks()
{
    QMutexLocker lock(&fLock);
    return fFailedChecks;
}

int TLogonThrottle::waitingChecks()
{
    QMutexLocker lock(&fLock);
    return int(fQueue.size());
}

int TLogonThrottle::unitsLeft()
{
    QMutexLocker lock(&fLock);
    refill(TTickCount::getTickCount());
    // Whole units only; a part-filled unit is dropped.
    return int(fCreditMs / fUnitMs);
}

int TLogonThrottle::rememberedNetworks()
{
    QMutexLocker lock(&fLock);
    // Counts failing networks only, not every entry in fNetworks.
    return fFailingNetworks;
}
