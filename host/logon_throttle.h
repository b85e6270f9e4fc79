#pragma once
// Limits on password checks across all logons of the service, owned by the
// service (one instance) and taken by each logon for every password check.
//
// The delay after a failure is kept per network (IPv4 /24, IPv6 /64): a
// network that fails waits a delay that doubles with its own failures, halves
// for every quiet period and resets on a success; while it has a recent
// failure it holds at most one waiting check, and further checks from it are
// refused at once. A check from a network without a recent failure never
// waits for other networks' failures (only for the outcome of its own
// network's check in progress). All networks together stay under a fixed
// pace of failed checks: a bucket of credit that refills at that pace; a
// check from a network with a recent failure takes one failure's worth
// before it runs, and the failures of the others are charged to it too, so
// that the paced networks slow further. Relayed Viewers all share the ID
// server's address and so one network. Only a few logons hash a password at
// the same time.

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <map>

class TLogonThrottle
{
public:
    static constexpr int BaseDelayMs = 1000;
    static constexpr int MaxDelayFactor = 30; // the delay never exceeds 30 x the base
    static constexpr int QuietHalvingMs = 60000;
    // The pace of failed checks of all networks together: one per
    // PaceIntervalFactor x the base delay (6 a minute at the real base),
    // with room for a burst of PaceBurst (several honest Viewers mistyping
    // at once never notice it). With the shortest drawn password (four
    // digits, 8999 values) half of them take about 12 hours to try.
    static constexpr int PaceIntervalFactor = 10;
    static constexpr int PaceBurst = 6;
    static constexpr int FailedChecksPerMinute = 60000 / (BaseDelayMs * PaceIntervalFactor);
    // A network's failures are forgotten after this long without one (and
    // at once on a success); until then its checks are paced.
    static constexpr qint64 ForgetAfterQuietMs = 30LL * 60 * 1000;
    // The most networks with a recent failure remembered at once; past it
    // the one whose last failure is oldest is forgotten, which only ever
    // lets a network's checks wait less.
    static constexpr int MaxRememberedNetworks = 4096;
    // Each hash holds 16 MiB while it runs: a burst of logons before any
    // failure has set a delay must not add that up to more than the budget
    // of all connections before their password. Four keep several honest
    // Viewers' checks going at once (each takes a fraction of a second).
    static constexpr int MaxConcurrentHashing = 4;
    // How often a waiting check looks at its own stop request.
    static constexpr int WaitSliceMs = 50;

    // Test seam, read once when the service's throttle is made: the base
    // delay in milliseconds (positive integer; the ceiling and the pace
    // follow it).
    static inline const char *const BaseDelayVariable = "KOLVO_HOST_TEST_LOGON_DELAY_MS";

    // paceIntervalMs <= 0: PaceIntervalFactor x the base delay.
    explicit TLogonThrottle(int baseDelayMs = BaseDelayMs, int quietHalvingMs = QuietHalvingMs,
                            int paceIntervalMs = 0, qint64 forgetAfterMs = ForgetAfterQuietMs,
                            int maxNetworks = MaxRememberedNetworks);

    enum class TVerdict {
        Check,   // the password may be checked now; report its outcome
        Refused, // the network already has a check waiting: answer as a wrong password, unchecked
        Stopped, // the throttle stopped, the logon aborted or its deadline passed
    };

    // One password check from a peer address. It holds its network's place
    // from waitTurn until its outcome; a turn that ends without one (the
    // logon stopped) gives the place back.
    class TTurn
    {
    public:
        TTurn(TLogonThrottle &throttle, const QString &peerAddress);
        ~TTurn() { fThrottle.endTurn(*this); }
        TTurn(const TTurn &) = delete;
        TTurn &operator=(const TTurn &) = delete;
        const QString &network() const { return fNetwork; }
        // The check was let through as one of a network with a recent failure.
        bool paced() const { return fPaced; }

    private:
        friend class TLogonThrottle;
        TLogonThrottle &fThrottle;
        const QString fNetwork;
        bool fPresent = false;  // counted in its network's entry
        bool fInFlight = false; // let through, outcome not yet reported
        bool fPaced = false;
    };

    // The service's throttle; it stops (waking every waiting check) when the
    // application is about to quit.
    static TLogonThrottle &instance();

    // Blocks until the check may run (see TVerdict). A check from a network
    // with a recent failure waits for its network's check in progress, the
    // network's delay after its last failure, and the pace's credit (paced
    // networks take it in the order their checks came); a check from a
    // network without one waits only for its own network's check in
    // progress.
    TVerdict waitTurn(TTurn &turn, const std::atomic<bool> &abort, qint64 deadlineTick);
    void reportFailure(TTurn &turn);
    void reportSuccess(TTurn &turn);
    void endTurn(TTurn &turn);

    // One of the few hashing slots; false under the same conditions as
    // waitTurn's Stopped.
    bool acquireHashSlot(const std::atomic<bool> &abort, qint64 deadlineTick);
    void releaseHashSlot();

    void stop();
    bool isStopped() const { return fStopped; }
    // The delay a check from address's network would still wait after its
    // network's last failure (0: none).
    qint64 pendingDelayMs(const QString &address);
    // Failed checks reported since the throttle was made.
    qint64 failedChecks();
    // Networks remembered with a recent failure.
    int rememberedNetworks();
    // Checks inside waitTurn, of every network.
    int waitingChecks();
    int baseDelayMs() const { return fBaseMs; }
    int maxDelayMs() const { return fBaseMs * MaxDelayFactor; }
    int paceIntervalMs() const { return fPaceMs; }

private:
    struct TNetwork
    {
        qint64 delayMs = 0; // set by the last failure, before quiet periods halve it
        qint64 lastFailureTick = 0;
        qint64 lastFailureOrder = 0; // fFailedChecks at that failure: which is oldest
        bool failed = false; // a recent failure: its checks are paced
        bool inFlight = false; // a check let through awaits its outcome
        int present = 0; // turns of this network inside waitTurn or in flight
        std::deque<quint64> waiting; // tickets in the order they came
        // Checks that queued behind a check that then failed, all but the
        // first, are refused: the tickets between these two.
        quint64 refuseAbove = 0;
        quint64 refuseBelow = 0;
    };

    // Under fLock.
    qint64 decayedDelay(const TNetwork &n, qint64 now) const;
    void refill(qint64 now);
    void charge(qint64 ms);
    // A network's failures, once fForgetMs old, are forgotten.
    void forgetIfQuiet(TNetwork &n, qint64 now);
    void forgetQuiet(qint64 now);
    void forgetOldestBeyondBound();
    // Drops the turn from its network's entry (and the entry once nothing
    // keeps it).
    void release(TTurn &turn);
    // The paced waiter that may take credit next: the first in order whose
    // network has no check in progress and whose delay has passed (0: none).
    quint64 nextPaced(qint64 now);

    const int fBaseMs;
    const int fQuietMs;
    const int fPaceMs;
    const qint64 fForgetMs;
    const int fMaxNetworks;
    QMutex fLock;
    QWaitCondition fWake;
    std::atomic<bool> fStopped{false};
    std::map<QString, TNetwork> fNetworks;
    int fFailedNetworks = 0;
    // Paced checks waiting, by ticket (the order they came), and their networks.
    std::map<quint64, QString> fPaced;
    quint64 fNextTicket = 1;
    // Credit of the pace in milliseconds: a failed check costs fPaceMs; it
    // refills with time up to PaceBurst checks and goes at most as far
    // below zero.
    qint64 fCreditMs = 0;
    qint64 fCreditTick = 0;
    qint64 fLastForgetTick = 0;
    qint64 fFailedChecks = 0;
    QSemaphore fHashSlots{MaxConcurrentHashing};
};
