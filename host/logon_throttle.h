#pragma once
// Limits on password checks across all logons of the service: after a failed
// check the next check from anyone waits a delay that doubles with every
// further failure and halves for every quiet period; while a delay is in
// force, checks go one at a time in the order they came, each waiting for
// the outcome of the one before. Only a few logons hash a password at the
// same time. The delay is not kept per address: relayed Viewers all share
// the ID server's address.

#include <QMutex>
#include <QSemaphore>
#include <QWaitCondition>

#include <atomic>
#include <deque>

class TLogonThrottle
{
public:
    static constexpr int BaseDelayMs = 1000;
    static constexpr int MaxDelayFactor = 30; // the delay never exceeds 30 x the base
    static constexpr int QuietHalvingMs = 60000;
    // Each hash holds 16 MiB while it runs: a burst of logons before any
    // failure has set a delay must not add that up to more than the budget
    // of all connections before their password. Four keep several honest
    // Viewers' checks going at once (each takes a fraction of a second).
    static constexpr int MaxConcurrentHashing = 4;
    // How often a waiting check looks at its own stop request.
    static constexpr int WaitSliceMs = 50;

    // Test seam, read once when the service's throttle is made: the base
    // delay in milliseconds (positive integer; the ceiling follows it).
    static inline const char *const BaseDelayVariable = "KOLVO_HOST_TEST_LOGON_DELAY_MS";

    explicit TLogonThrottle(int baseDelayMs = BaseDelayMs, int quietHalvingMs = QuietHalvingMs);

    // One password check's place. A check let through while a delay is in
    // force holds the line until it reports its outcome; a turn that ends
    // without one (the logon stopped) gives the line back.
    class TTurn
    {
    public:
        explicit TTurn(TLogonThrottle &throttle) : fThrottle(throttle) {}
        ~TTurn() { fThrottle.endTurn(*this); }
        TTurn(const TTurn &) = delete;
        TTurn &operator=(const TTurn &) = delete;
        bool holdsLine() const { return fHeld; }

    private:
        friend class TLogonThrottle;
        TLogonThrottle &fThrottle;
        bool fHeld = false;
    };

    // The service's throttle; it stops (waking every waiting check) when the
    // application is about to quit.
    static TLogonThrottle &instance();

    // Blocks until a password check may run: its turn in line has come, no
    // earlier check holds the line, and the delay after the last failure has
    // passed. False when the throttle was stopped, abort became true or the
    // monotonic tick passed deadlineTick. With turn, a check let through
    // while a delay is in force holds the line (see TTurn); without, it
    // only waits.
    bool waitTurn(const std::atomic<bool> &abort, qint64 deadlineTick, TTurn *turn = nullptr);
    void reportFailure(TTurn *turn = nullptr);
    void reportSuccess(TTurn *turn = nullptr);
    void endTurn(TTurn &turn);

    // One of the few hashing slots; false under the same conditions as waitTurn.
    bool acquireHashSlot(const std::atomic<bool> &abort, qint64 deadlineTick);
    void releaseHashSlot();

    void stop();
    bool isStopped() const { return fStopped; }
    // The delay a check would wait now after the last failure (0: none).
    qint64 pendingDelayMs();
    int baseDelayMs() const { return fBaseMs; }
    int maxDelayMs() const { return fBaseMs * MaxDelayFactor; }

private:
    qint64 decayedDelay(qint64 now) const;
    // Under fLock.
    void releaseLine(TTurn *turn);

    const int fBaseMs;
    const int fQuietMs;
    QMutex fLock;
    QWaitCondition fWake;
    qint64 fDelayMs = 0;
    qint64 fLastFailureTick = 0;
    std::atomic<bool> fStopped{false};
    // Checks waiting, in the order they came; and whether one holds the line.
    std::deque<quint64> fWaiting;
    quint64 fNextTicket = 0;
    bool fLineHeld = false;
    QSemaphore fHashSlots{MaxConcurrentHashing};
};
