// The logon throttle: a network's doubling delay with a ceiling, halving when
// quiet, reset on success; one waiting check per failing network and none
// for networks without a failure; the pace of failed checks of all networks
// together; the bound on remembered networks; stop and abort wake every
// waiting check; hashing slots.

#include "common/tick_count.h"
#include "host/logon_throttle.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {
constexpr qint64 Far = 1LL << 50;
// A pace that never holds a check back, for tests of the delays alone.
constexpr int NoPaceMs = 1;
using TVerdict = TLogonThrottle::TVerdict;

TVerdict timedCheck(TLogonThrottle &t, TLogonThrottle::TTurn &turn, const std::atomic<bool> &abort,
                    qint64 *waited = nullptr, qint64 deadline = Far)
{
    QElapsedTimer clock;
    clock.start();
    const TVerdict v = t.waitTurn(turn, abort, deadline);
    if (waited)
        *waited = clock.elapsed();
    return v;
}

// One check from address that fails once it may run.
void fail(TLogonThrottle &t, const QString &address)
{
    std::atomic<bool> abort{false};
    TLogonThrottle::TTurn turn(t, address);
    ASSERT_EQ(t.waitTurn(turn, abort, Far), TVerdict::Check) << address.toStdString();
    t.reportFailure(turn);
}

const QString A = QStringLiteral("10.0.0.7");
const QString ASibling = QStringLiteral("10.0.0.200"); // the same /24
const QString B = QStringLiteral("10.0.1.7");
const QString C = QStringLiteral("fd00:1:2:3::9");
const QString CSibling = QStringLiteral("fd00:1:2:3:ffff::1"); // the same /64
} // namespace

TEST(LogonThrottle, DelayDoublesPerNetworkUpToItsCeilingAndResetsOnSuccess)
{
    TLogonThrottle t(10, 600000, NoPaceMs);
    std::atomic<bool> abort{false};
    const qint64 expected[] = {10, 20, 40, 80, 160, 300, 300};
    for (qint64 d : expected) {
        fail(t, A);
        const qint64 pending = t.pendingDelayMs(ASibling);
        EXPECT_LE(pending, d);
        EXPECT_GE(pending, d - 5) << d;
        EXPECT_EQ(t.pendingDelayMs(B), 0);
    }
    fail(t, C);
    EXPECT_GE(t.pendingDelayMs(CSibling), 5);
    {
        TLogonThrottle::TTurn turn(t, ASibling);
        qint64 waited = 0;
        ASSERT_EQ(timedCheck(t, turn, abort, &waited), TVerdict::Check);
        EXPECT_GE(waited, 250);
        EXPECT_TRUE(turn.paced());
        t.reportSuccess(turn);
    }
    EXPECT_EQ(t.pendingDelayMs(A), 0);
    EXPECT_EQ(t.rememberedNetworks(), 1); // C alone
    TLogonThrottle::TTurn clean(t, A);
    ASSERT_EQ(t.waitTurn(clean, abort, Far), TVerdict::Check);
    EXPECT_FALSE(clean.paced());
    t.reportFailure(clean);
    EXPECT_GE(t.pendingDelayMs(A), 5);
    EXPECT_LE(t.pendingDelayMs(A), 10);
}

TEST(LogonThrottle, QuietPeriodsHalveTheNextDelay)
{
    TLogonThrottle t(20, 500, NoPaceMs);
    for (int i = 0; i < 4; ++i)
        fail(t, A);         // 20, 40, 80, 160
    QThread::msleep(1050);  // two quiet periods: 160 -> 40
    fail(t, A);             // doubles from 40
    EXPECT_GT(t.pendingDelayMs(A), 60);
    EXPECT_LE(t.pendingDelayMs(A), 80);
    QThread::msleep(1600); // three quiet periods: below the base
    fail(t, A);
    EXPECT_LE(t.pendingDelayMs(A), 20);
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
        TLogonThrottle t(20000, 600000, NoPaceMs);
        fail(t, A); // 20 s to wait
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
        TLogonThrottle::TTurn turn(t, A);
        qint64 waited = 0;
        const TVerdict v = timedCheck(t, turn, abort, &waited, TTickCount::getTickCount() + c.deadlineMs);
        poke.join();
        EXPECT_EQ(v, TVerdict::Stopped) << c.name;
        EXPECT_LT(waited, 10000) << c.name;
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

// While network A waits out a long delay with one check, another check
// arrives. What it gets depends on its network alone.
TEST(LogonThrottle, OneWaitingCheckPerFailingNetworkAndNoneForOthers)
{
    constexpr int DelayMs = 20000;
    struct Case
    {
        const char *name;
        QString address;
        TVerdict verdict;
        bool paced;
    };
    const Case cases[] = {
        {"same address", A, TVerdict::Refused, false},
        {"same /24", ASibling, TVerdict::Refused, false},
        {"another /24", B, TVerdict::Check, false},
        {"IPv6", C, TVerdict::Check, false},
    };
    for (const Case &c : cases) {
        TLogonThrottle t(DelayMs, 600000, NoPaceMs);
        fail(t, A);
        std::atomic<bool> abort{false};
        std::atomic<bool> waiting{false};
        TVerdict first = TVerdict::Check;
        std::thread waiter([&] {
            TLogonThrottle::TTurn turn(t, A);
            waiting = true;
            first = t.waitTurn(turn, abort, Far);
        });
        while (!waiting)
            QThread::msleep(1);
        QThread::msleep(100); // the waiter holds A's waiting place
        // A check that waited for A's delay would reach its deadline first.
        TLogonThrottle::TTurn turn(t, c.address);
        EXPECT_EQ(t.waitTurn(turn, abort, TTickCount::getTickCount() + DelayMs / 2), c.verdict) << c.name;
        EXPECT_EQ(turn.paced(), c.paced) << c.name;
        t.stop();
        waiter.join();
        EXPECT_EQ(first, TVerdict::Stopped) << c.name;
    }
}

// Checks of a network without a failure go one after another: the second
// waits for the outcome of the first (not for other networks); after a
// failure the first of those waiting keeps the place and the rest are
// refused.
TEST(LogonThrottle, ACleanNetworksChecksWaitOnlyForItsOwnOutcome)
{
    TLogonThrottle t(30, 600000, NoPaceMs);
    std::atomic<bool> abort{false};
    fail(t, B); // another network with a delay in force
    fail(t, B);
    auto first = std::make_unique<TLogonThrottle::TTurn>(t, A);
    ASSERT_EQ(t.waitTurn(*first, abort, Far), TVerdict::Check);
    constexpr int Later = 3;
    std::atomic<int> checked{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Later; ++i) {
        threads.emplace_back([&] {
            TLogonThrottle::TTurn turn(t, A);
            const TVerdict v = t.waitTurn(turn, abort, Far);
            if (v == TVerdict::Check) {
                ++checked;
                EXPECT_TRUE(turn.paced());
                t.reportSuccess(turn);
            } else if (v == TVerdict::Refused) {
                ++refused;
            }
        });
    }
    // All wait for A's check in progress, however long that takes.
    while (t.waitingChecks() < Later)
        QThread::msleep(5);
    QThread::msleep(100);
    EXPECT_EQ(t.waitingChecks(), Later);
    t.reportFailure(*first);
    first.reset();
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(refused, Later - 1);
    EXPECT_EQ(t.failedChecks(), 3);
}

// Many networks fail as fast as they may: the failed checks of all of them
// stay within the pace (the first failure of each network, a burst, one per
// interval), while a network without a failure is checked without waiting
// for the pace.
TEST(LogonThrottle, FailedChecksOfAllNetworksKeepThePace)
{
    constexpr int PaceMs = 1000;
    constexpr int RunMs = 3000;
    constexpr int Networks = 8;
    TLogonThrottle t(1, 600000, PaceMs);
    std::atomic<bool> abort{false};
    const qint64 end = TTickCount::getTickCount() + RunMs;
    std::vector<std::thread> peers;
    std::atomic<int> refused{0};
    for (int i = 0; i < 2 * Networks; ++i) {
        peers.emplace_back([&, i] {
            const QString address = QStringLiteral("10.%1.0.%2").arg(i % Networks).arg(i);
            while (TTickCount::getTickCount() < end) {
                TLogonThrottle::TTurn turn(t, address);
                const TVerdict v = t.waitTurn(turn, abort, end);
                if (v == TVerdict::Check)
                    t.reportFailure(turn);
                else if (v == TVerdict::Refused) {
                    ++refused;
                    QThread::msleep(5);
                }
            }
        });
    }
    QThread::msleep(RunMs / 2);
    // By now the peers' first failures have spent the credit for longer than
    // the run: a check that waited for the pace would not get through.
    TLogonThrottle::TTurn honest(t, QStringLiteral("192.168.5.5"));
    EXPECT_EQ(t.waitTurn(honest, abort, end), TVerdict::Check);
    EXPECT_FALSE(honest.paced());
    t.reportSuccess(honest);
    for (std::thread &p : peers)
        p.join();
    const qint64 most = Networks + TLogonThrottle::PaceBurst + RunMs / PaceMs + 1;
    EXPECT_LE(t.failedChecks(), most);
    EXPECT_GE(t.failedChecks(), Networks);
    EXPECT_GT(refused, 0);
    RecordProperty("failed_checks", int(t.failedChecks()));
}

// Past its bound the throttle forgets the networks whose last failure is
// oldest (their checks run unpaced again), and quiet ones after a while.
TEST(LogonThrottle, RememberedNetworksAreBoundedAndForgottenWhenQuiet)
{
    constexpr int Bound = 8;
    constexpr int ForgetMs = 2000;
    TLogonThrottle t(1, 600000, NoPaceMs, ForgetMs, Bound);
    std::atomic<bool> abort{false};
    for (int i = 0; i < 3 * Bound; ++i)
        fail(t, QStringLiteral("10.%1.0.1").arg(i));
    EXPECT_EQ(t.rememberedNetworks(), Bound);
    struct Case
    {
        int network;
        bool paced;
    };
    for (const Case &c : {Case{0, false}, Case{2 * Bound - 1, false}, Case{2 * Bound, true}, Case{3 * Bound - 1, true}}) {
        TLogonThrottle::TTurn turn(t, QStringLiteral("10.%1.0.9").arg(c.network));
        ASSERT_EQ(t.waitTurn(turn, abort, Far), TVerdict::Check) << c.network;
        EXPECT_EQ(turn.paced(), c.paced) << c.network;
    }
    QThread::msleep(ForgetMs + 1100); // past the quiet time and a scan
    TLogonThrottle::TTurn turn(t, QStringLiteral("10.%1.0.9").arg(3 * Bound - 1));
    ASSERT_EQ(t.waitTurn(turn, abort, Far), TVerdict::Check);
    EXPECT_FALSE(turn.paced());
    EXPECT_EQ(t.rememberedNetworks(), 0);
}

// A check let through that ends without an outcome (its logon stopped) gives
// its network's place and the pace's credit back at once.
TEST(LogonThrottle, TurnWithoutOutcomeGivesThePlaceBack)
{
    constexpr int PaceMs = 600000; // no refill during the test
    TLogonThrottle t(30, 600000, PaceMs);
    std::atomic<bool> abort{false};
    fail(t, A);
    for (int i = 0; i < TLogonThrottle::PaceBurst + 2; ++i) {
        TLogonThrottle::TTurn turn(t, A);
        ASSERT_EQ(t.waitTurn(turn, abort, TTickCount::getTickCount() + 5000), TVerdict::Check) << i;
        EXPECT_TRUE(turn.paced());
    }
    // Failures spend the credit: A's first and four of B leave one check's
    // worth, which A's next takes.
    for (int i = 0; i < TLogonThrottle::PaceBurst - 2; ++i)
        fail(t, B);
    fail(t, A);
    TLogonThrottle::TTurn last(t, A);
    EXPECT_EQ(t.waitTurn(last, abort, TTickCount::getTickCount() + 500), TVerdict::Stopped);
}
