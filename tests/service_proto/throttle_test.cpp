// The logon throttle: doubling delay with a ceiling, halving when quiet,
// reset on success, stop and abort wake every waiting check, hashing slots.

#include "common/tick_count.h"
#include "host/logon_throttle.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {
constexpr qint64 Far = 1LL << 50;

qint64 timedWait(TLogonThrottle &t, const std::atomic<bool> &abort, qint64 deadline = Far, bool *ok = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    const bool r = t.waitTurn(abort, deadline);
    if (ok)
        *ok = r;
    return clock.elapsed();
}
} // namespace

TEST(LogonThrottle, DelayDoublesUpToItsCeilingAndResetsOnSuccess)
{
    TLogonThrottle t(10, 600000);
    std::atomic<bool> abort{false};
    EXPECT_LT(timedWait(t, abort), 5);
    const qint64 expected[] = {10, 20, 40, 80, 160, 300, 300};
    for (qint64 d : expected) {
        t.reportFailure();
        const qint64 pending = t.pendingDelayMs();
        EXPECT_LE(pending, d);
        EXPECT_GE(pending, d - 5) << d;
    }
    bool ok = false;
    const qint64 waited = timedWait(t, abort, Far, &ok);
    EXPECT_TRUE(ok);
    EXPECT_GE(waited, 250);
    t.reportSuccess();
    EXPECT_EQ(t.pendingDelayMs(), 0);
    EXPECT_LT(timedWait(t, abort), 5);
    t.reportFailure();
    EXPECT_GE(t.pendingDelayMs(), 5);
    EXPECT_LE(t.pendingDelayMs(), 10);
}

TEST(LogonThrottle, QuietPeriodsHalveTheNextDelay)
{
    TLogonThrottle t(40, 150);
    for (int i = 0; i < 4; ++i)
        t.reportFailure(); // 40, 80, 160, 320
    QThread::msleep(320);  // two quiet periods: 320 -> 80
    t.reportFailure();     // doubles from 80
    EXPECT_GT(t.pendingDelayMs(), 120);
    EXPECT_LE(t.pendingDelayMs(), 160);
    QThread::msleep(700); // long quiet: back below the base
    t.reportFailure();
    EXPECT_LE(t.pendingDelayMs(), 40);
}

TEST(LogonThrottle, StopAbortAndDeadlineEndTheWait)
{
    struct Case
    {
        const char *name;
        int stopAfterMs;  // -1: never
        int abortAfterMs; // -1: never
        qint64 deadlineMs;
    };
    const Case cases[] = {
        {"stop", 100, -1, 60000},
        {"abort", -1, 100, 60000},
        {"deadline", -1, -1, 100},
    };
    for (const Case &c : cases) {
        TLogonThrottle t(1000, 600000);
        for (int i = 0; i < 5; ++i)
            t.reportFailure(); // 16 s to wait
        std::atomic<bool> abort{false};
        std::thread poke([&] {
            if (c.stopAfterMs >= 0) {
                QThread::msleep(c.stopAfterMs);
                t.stop();
            }
            if (c.abortAfterMs >= 0) {
                QThread::msleep(c.abortAfterMs);
                abort = true;
            }
        });
        bool ok = true;
        const qint64 waited = timedWait(t, abort, TTickCount::getTickCount() + c.deadlineMs, &ok);
        poke.join();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_LT(waited, 1000) << c.name;
    }
}

TEST(LogonThrottle, AtMostEightHashAtOnce)
{
    TLogonThrottle t;
    std::atomic<bool> abort{false};
    for (int i = 0; i < TLogonThrottle::MaxConcurrentHashing; ++i)
        ASSERT_TRUE(t.acquireHashSlot(abort, Far));
    EXPECT_FALSE(t.acquireHashSlot(abort, TTickCount::getTickCount() + 150));
    t.releaseHashSlot();
    EXPECT_TRUE(t.acquireHashSlot(abort, Far));
    t.stop();
    EXPECT_FALSE(t.acquireHashSlot(abort, Far));
}

// While a delay is in force, waiting checks go one at a time: each starts
// only after the one before has failed and the delay that failure set has
// passed.
TEST(LogonThrottle, WaitingChecksGoOneAtATimeAfterAFailure)
{
    constexpr int Base = 20;
    constexpr int Checks = 8;
    TLogonThrottle t(Base, 600000);
    t.reportFailure(); // a delay is in force from here on
    std::atomic<bool> abort{false};
    struct Check
    {
        qint64 admitted = -1;
        qint64 failed = -1;
    };
    std::vector<Check> checks(Checks);
    std::atomic<int> order{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Checks; ++i) {
        threads.emplace_back([&] {
            TLogonThrottle::TTurn turn(t);
            ASSERT_TRUE(t.waitTurn(abort, Far, &turn));
            const int k = order++;
            checks[k].admitted = TTickCount::getTickCount();
            EXPECT_TRUE(turn.holdsLine());
            QThread::msleep(5); // the hash
            checks[k].failed = TTickCount::getTickCount();
            t.reportFailure(&turn);
        });
    }
    for (std::thread &th : threads)
        th.join();
    qint64 delay = Base;
    for (int k = 1; k < Checks; ++k) {
        delay = std::min<qint64>(delay * 2, Base * TLogonThrottle::MaxDelayFactor);
        EXPECT_GE(checks[k].admitted, checks[k - 1].failed + delay - 1) << k;
    }
}

// A check let through that ends without an outcome (its logon stopped) gives
// the line back at once.
TEST(LogonThrottle, TurnWithoutOutcomeGivesTheLineBack)
{
    TLogonThrottle t(30, 600000);
    t.reportFailure();
    std::atomic<bool> abort{false};
    {
        TLogonThrottle::TTurn first(t);
        ASSERT_TRUE(t.waitTurn(abort, Far, &first));
        EXPECT_TRUE(first.holdsLine());
        // The line is held: another check waits.
        TLogonThrottle::TTurn blocked(t);
        EXPECT_FALSE(t.waitTurn(abort, TTickCount::getTickCount() + 200, &blocked));
    }
    TLogonThrottle::TTurn next(t);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(t.waitTurn(abort, Far, &next));
    EXPECT_LT(clock.elapsed(), 100);
    t.reportSuccess(&next);
    // No delay in force: checks no longer hold the line.
    TLogonThrottle::TTurn a(t), b(t);
    EXPECT_TRUE(t.waitTurn(abort, Far, &a));
    EXPECT_FALSE(a.holdsLine());
    EXPECT_TRUE(t.waitTurn(abort, Far, &b));
}
