#pragma once
// Limits on password checks across all logons of the service: after a failed
// check the next check from anyone waits a delay that doubles with every
// further failure and halves for every quiet period, and only a few logons
// hash a password at the same time. The delay is not kept per address:
// relayed Viewers all share the ID server's address.

#include <QMutex>
#include <QSemaphore>
#include <QWaitCondition>

#include <atomic>

class TLogonThrottle
{
public:
    static constexpr int BaseDelayMs = 1000;
    static constexpr int MaxDelayFactor = 30; // the delay never exceeds 30 x the base
    static constexpr int QuietHalvingMs = 60000;
    static constexpr int MaxConcurrentHashing = 8;
    // How often a waiting check looks at its own stop request.
    static constexpr int WaitSliceMs = 50;

    // Test seam, read once when the service's throttle is made: the base
    // delay in milliseconds (positive integer; the ceiling follows it).
    static inline const char *const BaseDelayVariable = "KOLVO_HOST_TEST_LOGON_DELAY_MS";

    explicit TLogonThrottle(int baseDelayMs = BaseDelayMs, int quietHalvingMs = QuietHalvingMs);

    // The service's throttle; it stops (waking every waiting check) when the
    // application is about to quit.
    static TLogonThrottle &instance();

    // Blocks until a password check may run. False when the throttle was
    // stopped, abort became true or the monotonic tick passed deadlineTick.
    bool waitTurn(const std::atomic<bool> &abort, qint64 deadlineTick);
    void reportFailure();
    void reportSuccess();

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

    const int fBaseMs;
    const int fQuietMs;
    QMutex fLock;
    QWaitCondition fWake;
    qint64 fDelayMs = 0;
    qint64 fLastFailureTick = 0;
    std::atomic<bool> fStopped{false};
    QSemaphore fHashSlots{MaxConcurrentHashing};
};
