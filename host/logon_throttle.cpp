#include "host/logon_throttle.h"

#include "common/tcp_socket.h"
#include "common/tick_count.h"
#include "host/host_log.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

// How often the quiet networks are looked for and forgotten.
constexpr qint64 ForgetScanMs = 1000;

void logRefusedUnchecked(const QString &network)
{
    qCDebug(lcHost).noquote()
        << QStringLiteral("password check from %1 refused unchecked: a check of its network is already waiting")
               .arg(network);
}

} // namespace

TLogonThrottle::TTurn::TTurn(TLogonThrottle &throttle, const QString &peerAddress)
    : fThrottle(throttle), fNetwork(TTCPSocket::networkText(peerAddress))
{
}

TLogonThrottle::TLogonThrottle(int baseDelayMs, int quietHalvingMs, int paceIntervalMs, qint64 forgetAfterMs,
                               int maxNetworks)
    : fBaseMs(std::max(1, baseDelayMs)), fQuietMs(std::max(1, quietHalvingMs)),
      fPaceMs(paceIntervalMs > 0 ? paceIntervalMs : fBaseMs * PaceIntervalFactor),
      fForgetMs(std::max<qint64>(1, forgetAfterMs)), fMaxNetworks(std::max(1, maxNetworks))
{
    fCreditMs = qint64(fPaceMs) * PaceBurst;
    fCreditTick = TTickCount::getTickCount();
    fLastForgetTick = fCreditTick;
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

qint64 TLogonThrottle::decayedDelay(const TNetwork &n, qint64 now) const
{
    if (n.delayMs <= 0)
        return 0;
    const qint64 quietPeriods = (now - n.lastFailureTick) / fQuietMs;
    if (quietPeriods >= 62)
        return 0;
    const qint64 d = n.delayMs >> quietPeriods;
    return d < fBaseMs ? 0 : d;
}

void TLogonThrottle::refill(qint64 now)
{
    fCreditMs = std::min(fCreditMs + std::max<qint64>(0, now - fCreditTick), qint64(fPaceMs) * PaceBurst);
    fCreditTick = now;
}

void TLogonThrottle::charge(qint64 ms)
{
    const qint64 most = qint64(fPaceMs) * PaceBurst;
    fCreditMs = std::max(-most, std::min(fCreditMs - ms, most));
}

void TLogonThrottle::forgetIfQuiet(TNetwork &n, qint64 now)
{
    if (n.failed && now - n.lastFailureTick >= fForgetMs) {
        n.failed = false;
        n.delayMs = 0;
        --fFailedNetworks;
    }
}

void TLogonThrottle::forgetQuiet(qint64 now)
{
    if (now - fLastForgetTick < ForgetScanMs)
        return;
    fLastForgetTick = now;
    for (auto it = fNetworks.begin(); it != fNetworks.end();) {
        TNetwork &n = it->second;
        forgetIfQuiet(n, now);
        if (!n.failed && n.present == 0)
            it = fNetworks.erase(it);
        else
            ++it;
    }
}

void TLogonThrottle::forgetOldestBeyondBound()
{
    while (fFailedNetworks > fMaxNetworks) {
        auto oldest = fNetworks.end();
        for (auto it = fNetworks.begin(); it != fNetworks.end(); ++it) {
            const TNetwork &n = it->second;
            if (n.failed && n.present == 0 &&
                (oldest == fNetworks.end() || n.lastFailureOrder < oldest->second.lastFailureOrder))
                oldest = it;
        }
        // Networks with a check under way stay; they are few (one check
        // per logon, and connections are bounded).
        if (oldest == fNetworks.end())
            return;
        fNetworks.erase(oldest);
        --fFailedNetworks;
    }
}

void TLogonThrottle::release(TTurn &turn)
{
    if (!turn.fPresent)
        return;
    turn.fPresent = false;
    auto it = fNetworks.find(turn.fNetwork);
    if (it == fNetworks.end())
        return;
    TNetwork &n = it->second;
    --n.present;
    if (n.present == 0 && !n.failed && n.waiting.empty())
        fNetworks.erase(it);
}

quint64 TLogonThrottle::nextPaced(qint64 now)
{
    for (const auto &[ticket, network] : fPaced) {
        auto it = fNetworks.find(network);
        if (it == fNetworks.end())
            continue;
        const TNetwork &n = it->second;
        if (!n.inFlight && now >= n.lastFailureTick + n.delayMs)
            return ticket;
    }
    return 0;
}

TLogonThrottle::TVerdict TLogonThrottle::waitTurn(TTurn &turn, const std::atomic<bool> &abort, qint64 deadlineTick)
{
    QMutexLocker lock(&fLock);
    if (turn.fPresent || turn.fInFlight)
        return TVerdict::Stopped; // one check per turn
    qint64 now = TTickCount::getTickCount();
    forgetQuiet(now);
    // Nodes of a std::map stay where they are while others come and go.
    TNetwork &n = fNetworks[turn.fNetwork];
    ++n.present;
    turn.fPresent = true;
    forgetIfQuiet(n, now);
    if (n.failed && !n.waiting.empty()) {
        logRefusedUnchecked(turn.fNetwork);
        release(turn);
        return TVerdict::Refused;
    }
    const quint64 ticket = fNextTicket++;
    n.waiting.push_back(ticket);
    auto leave = [&] {
        n.waiting.erase(std::find(n.waiting.begin(), n.waiting.end(), ticket));
        fPaced.erase(ticket);
        release(turn);
        fWake.wakeAll();
    };
    for (;;) {
        now = TTickCount::getTickCount();
        if (fStopped || abort || now >= deadlineTick) {
            leave();
            return TVerdict::Stopped;
        }
        // The network failed while this check queued behind another of its
        // checks: only the first of them keeps a waiting place.
        if ((n.failed && n.waiting.front() != ticket) || (ticket > n.refuseAbove && ticket < n.refuseBelow)) {
            logRefusedUnchecked(turn.fNetwork);
            leave();
            return TVerdict::Refused;
        }
        qint64 wait = std::min<qint64>(deadlineTick - now, WaitSliceMs);
        if (n.waiting.front() == ticket && !n.inFlight) {
            bool go = !n.failed;
            if (n.failed) {
                fPaced.emplace(ticket, turn.fNetwork);
                refill(now);
                if (fCreditMs >= fPaceMs && nextPaced(now) == ticket) {
                    charge(fPaceMs);
                    go = true;
                }
                const qint64 allowedAt = n.lastFailureTick + n.delayMs;
                if (now < allowedAt)
                    wait = std::min(wait, allowedAt - now);
            }
            if (go) {
                n.waiting.pop_front();
                fPaced.erase(ticket);
                n.inFlight = true;
                turn.fInFlight = true;
                turn.fPaced = n.failed;
                fWake.wakeAll();
                return TVerdict::Check;
            }
        }
        fWake.wait(&fLock, static_cast<unsigned long>(std::max<qint64>(1, wait)));
    }
}

void TLogonThrottle::reportFailure(TTurn &turn)
{
    QMutexLocker lock(&fLock);
    if (!turn.fInFlight)
        return;
    const qint64 now = TTickCount::getTickCount();
    TNetwork &n = fNetworks[turn.fNetwork];
    const qint64 d = decayedDelay(n, now);
    n.delayMs = d == 0 ? fBaseMs : std::min<qint64>(d * 2, maxDelayMs());
    n.lastFailureTick = now;
    n.inFlight = false;
    turn.fInFlight = false;
    if (!n.failed) {
        n.failed = true;
        ++fFailedNetworks;
    }
    if (!n.waiting.empty()) {
        n.refuseAbove = n.waiting.front();
        n.refuseBelow = n.waiting.back() + 1;
    }
    // A paced check paid before it ran; the others pay now, so that the
    // paced networks slow further.
    if (!turn.fPaced) {
        refill(now);
        charge(fPaceMs);
    }
    n.lastFailureOrder = ++fFailedChecks;
    qCDebug(lcHost).noquote() << QStringLiteral("password check from %1 failed (%2 failed checks so far); its "
                                                "network's next check waits %3 ms")
                                     .arg(turn.fNetwork)
                                     .arg(fFailedChecks)
                                     .arg(n.delayMs);
    forgetOldestBeyondBound();
    release(turn);
    fWake.wakeAll();
}

void TLogonThrottle::reportSuccess(TTurn &turn)
{
    QMutexLocker lock(&fLock);
    if (!turn.fInFlight)
        return;
    TNetwork &n = fNetworks[turn.fNetwork];
    n.delayMs = 0;
    n.inFlight = false;
    turn.fInFlight = false;
    if (n.failed) {
        n.failed = false;
        --fFailedNetworks;
    }
    // The pace counts failed checks only.
    if (turn.fPaced)
        charge(-fPaceMs);
    release(turn);
    fWake.wakeAll();
}

void TLogonThrottle::endTurn(TTurn &turn)
{
    QMutexLocker lock(&fLock);
    if (turn.fInFlight) {
        // The logon stopped before the outcome: no password was checked.
        auto it = fNetworks.find(turn.fNetwork);
        if (it != fNetworks.end())
            it->second.inFlight = false;
        turn.fInFlight = false;
        if (turn.fPaced)
            charge(-fPaceMs);
    }
    release(turn);
    fWake.wakeAll();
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

qint64 TLogonThrottle::pendingDelayMs(const QString &address)
{
    QMutexLocker lock(&fLock);
    auto it = fNetworks.find(TTCPSocket::networkText(address));
    if (it == fNetworks.end() || !it->second.failed)
        return 0;
    const qint64 now = TTickCount::getTickCount();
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
    int waiting = 0;
    for (const auto &entry : fNetworks)
        waiting += int(entry.second.waiting.size());
    return waiting;
}

int TLogonThrottle::rememberedNetworks()
{
    QMutexLocker lock(&fLock);
    return fFailedNetworks;
}
