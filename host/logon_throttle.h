#pragma once
// Limits on password checks across all logons of the service, owned by the
// service (one instance) and taken by each logon for every password check.
//
// A network (TTCPSocket::networkText: IPv4 /24, IPv6 /48; relayed Viewers all
// share the ID server's address and so one network, and are never vouched)
// is, for the throttle:
// - clean: no failure remembered;
// - failing: a recent failure. Its next check waits its delay (1 s doubling
//   per failure to 30 s, halved per quiet minute, reset by a success); it is
//   clean again after 30 quiet minutes, or sooner when more than 4096 are
//   remembered (the oldest goes). Its failures count from the moment it was
//   last clean and are never halved;
// - waiting: checks of it wait their turn, each within its logon's deadline
//   (any number; the listener bounds direct logons, the relay threads
//   relayed ones);
// - checking: one check of it has its turn and awaits its outcome; its
//   other checks wait for that.
// The ceiling: one bucket of units for every check of every network, full at
// CeilingBurst and refilled at CeilingPerMinute. A check takes a unit as it
// gets its turn; a success, or a turn that ends without an outcome, gives the
// unit back, so only failed checks spend the ceiling, whatever the number of
// networks or addresses and whether their records were kept. The last
// CleanAllowance units are the allowance of clean networks and vouched
// addresses (a recent logon, a live session): failing networks never draw on
// them, so a handful of them never slows a clean one, and only many fresh
// networks can spend it.
// Turns: among the waiting checks whose network is not checking and whose
// delay has passed, vouched addresses first, then the networks with the fewest
// failures since they were last clean, then the order of arrival. The count,
// not the delay, ranks: a network that fails once a minute has no delay left
// when it fails again, yet it must wait behind a Viewer that mistyped once.
// A network the host has not seen ranks as a clean one, so during an attack
// from many fresh networks it may get no turn before its logon's deadline.
// The first of them gets the turn as soon as the bucket holds what it may
// draw on; nobody behind it meanwhile (they may draw on no more than it).
// A check that gets no turn gets no verdict: its logon's deadline (the logon
// ends its wait a little before, to close properly), the logon's end or the
// service's stop ends the wait. Only a few logons hash a password at the same
// time.

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <map>

class TLogonThrottle
{
public:
    static constexpr int BaseDelayMs = 1000;
    static constexpr int MaxDelayFactor = 30; // the delay never exceeds 30 x the base
    static constexpr int QuietHalvingMs = 60000;
    // The ceiling of failed checks of all networks together: at most
    // CeilingBurst at once and CeilingPerMinute a minute after. The drawn
    // four-digit password (8999 values) then takes about 9.4 hours on average
    // and 18.7 hours at most: a patient attacker gets there, a longer
    // password keeps them out. Tests shorten the delays, never these counts.
    static constexpr int CeilingBurst = 10;
    static constexpr int CeilingPerMinute = 8;
    static constexpr int UnitRefillMs = 60000 / CeilingPerMinute;
    static constexpr int CleanAllowance = 4;
    static_assert(CleanAllowance < CeilingBurst, "failing networks need room beyond the clean allowance");
    // A network's failures are forgotten after this long without one (and
    // at once on a success).
    static constexpr qint64 ForgetAfterQuietMs = 30LL * 60 * 1000;
    // A network's failures are counted up to this (its rank stays last).
    static constexpr int MaxCountedFailures = 1 << 20;
    // The most failing networks remembered at once; past it the one whose
    // last failure is oldest is forgotten. That only makes it clean, and the
    // ceiling holds for clean networks too.
    static constexpr int MaxRememberedNetworks = 4096;
    // Each hash holds 16 MiB while it runs: a burst of logons must not add
    // that up to more than the budget of all connections before their
    // password. Four keep several honest Viewers' checks going at once (each
    // takes a fraction of a second).
    static constexpr int MaxConcurrentHashing = 4;
    // How often a waiting check looks at its own stop request and deadline
    // when nothing else wakes it.
    static constexpr int WaitSliceMs = 200;

    // Test seam, read once when the service's throttle is made: the base
    // delay in milliseconds (positive integer). The ceiling stays.
    static inline const char *const BaseDelayVariable = "KOLVO_HOST_TEST_LOGON_DELAY_MS";

    // unitRefillMs is for tests of the throttle itself, which cannot wait
    // minutes for a unit; the service always uses UnitRefillMs.
    explicit TLogonThrottle(int baseDelayMs = BaseDelayMs, int quietHalvingMs = QuietHalvingMs,
                            int unitRefillMs = UnitRefillMs, qint64 forgetAfterMs = ForgetAfterQuietMs,
                            int maxNetworks = MaxRememberedNetworks);

    enum class TVerdict {
        Check,   // the turn: check the password now and report the outcome
        Stopped, // no turn: the throttle stopped, the logon ended or its deadline passed
    };

    // One password check from a peer address. It takes its place in waitTurn
    // and holds its network's check and a unit from the turn until its
    // outcome; ending without one gives both back.
    class TTurn
    {
    public:
        TTurn(TLogonThrottle &throttle, const QString &peerAddress, bool vouched = false);
        ~TTurn() { fThrottle.endTurn(*this); }
        TTurn(const TTurn &) = delete;
        TTurn &operator=(const TTurn &) = delete;
        const QString &network() const { return fNetwork; }
        bool vouched() const { return fVouched; }
        // The turn came while its network was failing.
        bool paced() const { return fPaced; }

    private:
        friend class TLogonThrottle;
        TLogonThrottle &fThrottle;
        const QString fNetwork;
        const bool fVouched;
        quint64 fTicket = 0;    // in the queue of waiting checks while non-zero
        bool fUsed = false;     // one waitTurn per turn
        bool fPresent = false;  // counted in its network's entry
        bool fGranted = false;  // given its turn by the dispatch
        bool fInFlight = false; // holds its network's check and a unit
        bool fPaced = false;
        quint64 fCameAfter = 0; // turns given before it came
        quint64 fNumber = 0;    // its own turn's number, once given
    };

    // The service's throttle; it stops (waking every waiting check) when the
    // application is about to quit.
    static TLogonThrottle &instance();

    // Blocks until the check has its turn (Check) or cannot get one before
    // the deadline, an abort or a stop (Stopped).
    TVerdict waitTurn(TTurn &turn, const std::atomic<bool> &abort, qint64 deadlineTick);
    void reportFailure(TTurn &turn);
    void reportSuccess(TTurn &turn);
    void endTurn(TTurn &turn);

    // One of the few hashing slots; false under the same conditions as
    // waitTurn's Stopped.
    bool acquireHashSlot(const std::atomic<bool> &abort, qint64 deadlineTick);
    void releaseHashSlot();

    void stop();
    // The delay a check from address's network would still wait after its
    // network's last failure (0: none).
    qint64 pendingDelayMs(const QString &address);
    // Failed checks reported since the throttle was made.
    qint64 failedChecks();
    // Failing networks remembered.
    int rememberedNetworks();
    // Checks waiting for their turn, of every network.
    int waitingChecks();
    // Whole units in the bucket now.
    int unitsLeft();
    int maxDelayMs() const { return fBaseMs * MaxDelayFactor; }

private:
    struct TNetwork
    {
        qint64 delayMs = 0; // set by the last failure, before quiet periods halve it
        int failures = 0;   // since it was last clean: its rank while failing
        qint64 lastFailureTick = 0;
        qint64 lastFailureOrder = 0; // fFailedChecks at that failure: which is oldest
        bool failing = false;
        bool checking = false; // a check has its turn and awaits its outcome
        int present = 0;       // turns of this network waiting or checking
    };

    // Under fLock.
    qint64 decayedDelay(const TNetwork &n, qint64 now) const;
    void refill(qint64 now);
    void forgetIfQuiet(TNetwork &n, qint64 now);
    void forgetQuiet(qint64 now);
    void forgetOldestBeyondBound();
    TNetwork &enter(TTurn &turn);
    // Drops the turn from its network's entry (and the entry once nothing
    // keeps it); gives back what it held.
    void leave(TTurn &turn);
    // Gives turns in order while the bucket allows; notes when it should run
    // again without a change of state.
    void dispatch(qint64 now);
    void changed();

    const int fBaseMs;
    const int fQuietMs;
    const int fUnitMs;
    const qint64 fForgetMs;
    const int fMaxNetworks;
    QMutex fLock;
    QWaitCondition fWake;
    std::atomic<bool> fStopped{false};
    std::map<QString, TNetwork> fNetworks;
    int fFailingNetworks = 0;
    // Waiting checks by ticket (the order they came).
    std::map<quint64, TTurn *> fQueue;
    quint64 fNextTicket = 1;
    // The bucket in milliseconds of refill: a unit is fUnitMs.
    qint64 fCreditMs = 0;
    qint64 fCreditTick = 0;
    // The dispatch has nothing new to do before this tick unless the state
    // changes.
    bool fDirty = true;
    qint64 fNextDispatchTick = 0;
    qint64 fLastForgetTick = 0;
    qint64 fFailedChecks = 0;
    // Turns given since the throttle was made: a check's debug line says
    // which it had and how many went before it came, so the order of turns
    // can be read back.
    quint64 fTurnsGiven = 0;
    QSemaphore fHashSlots{MaxConcurrentHashing};
};
