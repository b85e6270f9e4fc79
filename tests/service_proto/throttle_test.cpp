// The logon throttle: a network's doubling delay with a ceiling, halving when
// quiet, reset on success; a network's checks one after another, each
// waiting its turn and never refused unchecked; the ceiling of failed checks
// of all networks together and the clean networks' allowance inside it; the
// order of turns; the bound on remembered networks; stop and abort wake
// every waiting check; hashing slots.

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
// A refill so fast that the ceiling never holds a check back, for tests of
// the delays alone; and one so slow that no unit comes back during a test.
constexpr int NoPaceMs = 1;
constexpr int NoRefillMs = 1 << 30;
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

// Periods long beside the delays, so that a loaded machine's pauses never
// add a quiet period or eat the margin of a pending delay.
TEST(LogonThrottle, QuietPeriodsHalveTheNextDelay)
{
    TLogonThrottle t(200, 2000, NoPaceMs);
    for (int i = 0; i < 4; ++i)
        fail(t, A);         // 200, 400, 800, 1600
    QThread::msleep(4100);  // two quiet periods: 1600 -> 400
    fail(t, A);             // doubles from 400
    EXPECT_GT(t.pendingDelayMs(A), 600);
    EXPECT_LE(t.pendingDelayMs(A), 800);
    QThread::msleep(6100); // three quiet periods: below the base
    fail(t, A);
    EXPECT_LE(t.pendingDelayMs(A), 200);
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

// The deadline bounds the wait for a slot, not the taking of a free one.
TEST(LogonThrottle, HashingSlotsBoundTheHashesAtOnce)
{
    TLogonThrottle t;
    std::atomic<bool> abort{false};
    for (int i = 0; i < TLogonThrottle::MaxConcurrentHashing - 1; ++i)
        ASSERT_TRUE(t.acquireHashSlot(abort, Far));
    ASSERT_TRUE(t.acquireHashSlot(abort, TTickCount::getTickCount() - 1));
    EXPECT_FALSE(t.acquireHashSlot(abort, TTickCount::getTickCount() + 150));
    t.releaseHashSlot();
    EXPECT_TRUE(t.acquireHashSlot(abort, Far));
    t.releaseHashSlot();
    t.stop();
    EXPECT_FALSE(t.acquireHashSlot(abort, Far));
}


// While network A waits out a long delay, another check arrives. It waits
// for its turn (here past its deadline) when it is of A's network and goes
// at once otherwise; no check is ever answered without its turn.
TEST(LogonThrottle, AFailingNetworksChecksWaitTheirTurnOthersGoAtOnce)
{
    constexpr int DelayMs = 20000;
    struct Case
    {
        const char *name;
        QString address;
        TVerdict verdict;
    };
    const Case cases[] = {
        {"same address", A, TVerdict::Stopped},
        {"same /24", ASibling, TVerdict::Stopped},
        {"another /24", B, TVerdict::Check},
        {"IPv6", C, TVerdict::Check},
    };
    for (const Case &c : cases) {
        TLogonThrottle t(DelayMs, 600000, NoPaceMs);
        fail(t, A);
        std::atomic<bool> abort{false};
        TVerdict first = TVerdict::Check;
        std::thread waiter([&] {
            TLogonThrottle::TTurn turn(t, A);
            first = t.waitTurn(turn, abort, Far);
        });
        while (t.waitingChecks() < 1)
            QThread::msleep(1);
        TLogonThrottle::TTurn turn(t, c.address);
        qint64 waited = 0;
        EXPECT_EQ(timedCheck(t, turn, abort, &waited, TTickCount::getTickCount() + 300), c.verdict) << c.name;
        if (c.verdict == TVerdict::Stopped)
            EXPECT_GE(waited, 250) << c.name << ": it waited until its deadline";
        EXPECT_FALSE(turn.paced()) << c.name;
        t.stop();
        waiter.join();
        EXPECT_EQ(first, TVerdict::Stopped) << c.name;
    }
}

// Checks of one network go one after another, each after the outcome of the
// one before and its network's delay, however many wait: none is refused.
TEST(LogonThrottle, ANetworksChecksAllGetTheirTurnInTheOrderTheyCame)
{
    TLogonThrottle t(30, 600000, NoPaceMs);
    std::atomic<bool> abort{false};
    fail(t, B); // another network with a delay in force
    auto first = std::make_unique<TLogonThrottle::TTurn>(t, A);
    ASSERT_EQ(t.waitTurn(*first, abort, Far), TVerdict::Check);
    constexpr int Later = 4;
    QMutex orderLock;
    std::vector<int> order;
    std::atomic<int> paced{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Later; ++i) {
        while (t.waitingChecks() < i)
            QThread::msleep(1);
        threads.emplace_back([&, i] {
            TLogonThrottle::TTurn turn(t, i % 2 ? A : ASibling);
            ASSERT_EQ(t.waitTurn(turn, abort, Far), TVerdict::Check) << i;
            {
                QMutexLocker lock(&orderLock);
                order.push_back(i);
            }
            paced += turn.paced();
            t.reportFailure(turn);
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
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(paced, Later);
    EXPECT_EQ(t.failedChecks(), 2 + Later);
}

// Peers fail as fast as the throttle lets them, from a fresh network for
// every check or from a few: the failed checks stay within the burst and the
// refill, whatever the number of networks or whether they are remembered.
TEST(LogonThrottle, FailedChecksOfAllNetworksStayWithinTheCeiling)
{
    constexpr int UnitMs = 100;
    constexpr int RunMs = 1500;
    constexpr int Peers = 16;
    struct Case
    {
        const char *name;
        int networks; // 0: a fresh one for every check
        int remembered;
    };
    const Case cases[] = {
        {"a fresh /24 each check", 0, TLogonThrottle::MaxRememberedNetworks},
        {"a fresh /24 each check, few remembered", 0, 4},
        {"four networks", 4, TLogonThrottle::MaxRememberedNetworks},
    };
    for (const Case &c : cases) {
        TLogonThrottle t(1, 600000, UnitMs, TLogonThrottle::ForgetAfterQuietMs, c.remembered);
        std::atomic<bool> abort{false};
        std::atomic<int> next{0};
        QElapsedTimer run;
        run.start();
        const qint64 end = TTickCount::getTickCount() + RunMs;
        std::vector<std::thread> peers;
        for (int i = 0; i < Peers; ++i) {
            peers.emplace_back([&, i] {
                while (TTickCount::getTickCount() < end) {
                    const int n = c.networks ? i % c.networks : next++;
                    TLogonThrottle::TTurn turn(t, QStringLiteral("10.%1.%2.7").arg(n / 256).arg(n % 256));
                    if (t.waitTurn(turn, abort, end) == TVerdict::Check)
                        t.reportFailure(turn);
                }
            });
        }
        for (std::thread &p : peers)
            p.join();
        const qint64 most = TLogonThrottle::CeilingBurst + run.elapsed() / UnitMs + 1;
        EXPECT_LE(t.failedChecks(), most) << c.name;
        EXPECT_GE(t.failedChecks(), TLogonThrottle::CeilingBurst) << c.name;
        RecordProperty(c.name, int(t.failedChecks()));
    }
}

// A handful of failing networks leave the clean networks' allowance alone:
// a clean network's check goes at once. Only fresh networks spend it; then
// clean checks wait too.
TEST(LogonThrottle, FailingNetworksNeverSpendTheCleanAllowance)
{
    TLogonThrottle t(1, 600000, NoRefillMs);
    std::atomic<bool> abort{false};
    std::atomic<bool> stop{false};
    const auto failingAddress = [](int i) { return QStringLiteral("10.9.%1.1").arg(i); };
    // Their first failures, while they were clean, come first.
    for (int i = 0; i < 3; ++i)
        fail(t, failingAddress(i));
    std::vector<std::thread> failing;
    for (int i = 0; i < 3; ++i) {
        failing.emplace_back([&, i] {
            while (!stop) {
                TLogonThrottle::TTurn turn(t, failingAddress(i));
                if (t.waitTurn(turn, stop, Far) == TVerdict::Check)
                    t.reportFailure(turn);
            }
        });
    }
    // They spend all but the allowance, then wait.
    while (t.waitingChecks() < 3 || t.unitsLeft() > TLogonThrottle::CleanAllowance)
        QThread::msleep(5);
    QThread::msleep(100);
    EXPECT_EQ(t.unitsLeft(), TLogonThrottle::CleanAllowance);
    for (int i = 0; i < TLogonThrottle::CleanAllowance; ++i) {
        TLogonThrottle::TTurn clean(t, QStringLiteral("10.8.%1.1").arg(i));
        const TVerdict v = t.waitTurn(clean, abort, TTickCount::getTickCount() + 5000);
        EXPECT_EQ(v, TVerdict::Check) << i;
        EXPECT_FALSE(clean.paced());
        t.reportFailure(clean);
    }
    EXPECT_EQ(t.unitsLeft(), 0);
    for (bool vouched : {false, true}) {
        TLogonThrottle::TTurn late(t, QStringLiteral("10.7.0.1"), vouched);
        EXPECT_EQ(t.waitTurn(late, abort, TTickCount::getTickCount() + 300), TVerdict::Stopped) << vouched;
    }
    EXPECT_EQ(t.failedChecks(), TLogonThrottle::CeilingBurst);
    stop = true;
    t.stop();
    for (std::thread &f : failing)
        f.join();
}

// With the bucket empty, units come back one at a time (turns that end
// without an outcome, successes) and go to the waiting checks in order:
// vouched addresses, then clean networks in arrival order, then the failing
// network with fewer failures; failing networks only beyond the allowance.
TEST(LogonThrottle, TurnsGoToVouchedThenFewestFailuresThenArrival)
{
    TLogonThrottle t(1, 600000, NoRefillMs);
    std::atomic<bool> abort{false};
    const QString once = QStringLiteral("10.1.0.1");
    const QString twice = QStringLiteral("10.2.0.1");
    fail(t, once);
    fail(t, twice);
    fail(t, twice);
    QThread::msleep(10); // their delays pass
    // Hold the rest of the bucket in turns that await their outcome.
    std::vector<std::unique_ptr<TLogonThrottle::TTurn>> held;
    while (t.unitsLeft() > 0) {
        held.push_back(std::make_unique<TLogonThrottle::TTurn>(t, QStringLiteral("10.3.%1.1").arg(held.size())));
        ASSERT_EQ(t.waitTurn(*held.back(), abort, Far), TVerdict::Check);
    }
    ASSERT_EQ(held.size(), size_t(TLogonThrottle::CeilingBurst - 3));

    struct Waiter
    {
        const char *name;
        QString address;
        bool vouched;
    };
    // In the order they arrive.
    const Waiter waiters[] = {
        {"twice", twice, false},
        {"once", once, false},
        {"clean 1", QStringLiteral("10.4.0.1"), false},
        {"vouched", QStringLiteral("10.5.0.1"), true},
        {"clean 2", QStringLiteral("10.6.0.1"), false},
    };
    QMutex lock;
    std::vector<std::string> order;
    std::vector<std::unique_ptr<TLogonThrottle::TTurn>> granted;
    std::vector<std::thread> threads;
    int arrived = 0;
    for (const Waiter &w : waiters) {
        threads.emplace_back([&, w] {
            auto turn = std::make_unique<TLogonThrottle::TTurn>(t, w.address, w.vouched);
            ASSERT_EQ(t.waitTurn(*turn, abort, Far), TVerdict::Check) << w.name;
            QMutexLocker locked(&lock);
            order.push_back(w.name);
            granted.push_back(std::move(turn));
        });
        ++arrived;
        while (t.waitingChecks() < arrived)
            QThread::msleep(1);
    }
    const auto grantedCount = [&] {
        QMutexLocker locked(&lock);
        return order.size();
    };
    const auto settle = [&](size_t expected) {
        for (int i = 0; i < 500 && grantedCount() < expected; ++i)
            QThread::msleep(2);
        QThread::msleep(50);
        EXPECT_EQ(grantedCount(), expected);
    };
    // One unit at a time: the vouched address, then the clean networks.
    for (size_t i = 0; i < 3; ++i) {
        held.pop_back();
        settle(i + 1);
    }
    // The failing networks wait until the bucket holds more than the clean
    // allowance.
    for (int i = 0; i < TLogonThrottle::CleanAllowance; ++i)
        held.pop_back();
    settle(3);
    {
        QMutexLocker locked(&lock);
        t.reportSuccess(*granted[0]); // gives its unit back
    }
    settle(4);
    {
        QMutexLocker locked(&lock);
        t.reportSuccess(*granted[1]);
    }
    settle(5);
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(order, (std::vector<std::string>{"vouched", "clean 1", "clean 2", "once", "twice"}));
}

// Two failing networks wait for the one unit that a turn ending without an
// outcome gives back: the one with fewer failures since it was last clean
// gets it, however slowly they came ('f' a failure, 'q' quiet periods that
// halve its delay, 's' a success; the first network's history, then the
// second's); an equal count goes by arrival.
TEST(LogonThrottle, FailuresSinceTheNetworkWasLastCleanRankItsChecks)
{
    constexpr int QuietMs = 100;
    struct Case
    {
        const char *name;
        const char *first;  // history of the network whose check comes first
        const char *second; // of the one that comes second
        bool firstGoesFirst;
    };
    const Case cases[] = {
        {"a network failing slowly waits behind a Viewer that mistyped once", "fqfqfq", "f", false},
        {"more failures wait, whenever they came", "ff", "f", false},
        {"equal counts go by arrival", "fqf", "ff", true},
        {"a success counts from nothing again", "fffsf", "f", true},
    };
    for (const Case &c : cases) {
        TLogonThrottle t(1, QuietMs, NoRefillMs);
        std::atomic<bool> abort{false};
        const QString first = QStringLiteral("10.1.0.1");
        const QString second = QStringLiteral("10.2.0.1");
        for (const auto &[history, address] : {std::pair{c.first, first}, std::pair{c.second, second}}) {
            for (const char *step = history; *step; ++step) {
                if (*step == 'f') {
                    fail(t, address);
                } else if (*step == 'q') {
                    QThread::msleep(2 * QuietMs + 20);
                } else {
                    TLogonThrottle::TTurn turn(t, address);
                    ASSERT_EQ(t.waitTurn(turn, abort, Far), TVerdict::Check) << c.name;
                    t.reportSuccess(turn);
                }
            }
        }
        QThread::msleep(20); // their delays pass
        // The bucket held at the clean allowance, one unit short of what a
        // failing network's turn needs.
        std::vector<std::unique_ptr<TLogonThrottle::TTurn>> held;
        while (t.unitsLeft() > TLogonThrottle::CleanAllowance) {
            held.push_back(std::make_unique<TLogonThrottle::TTurn>(t, QStringLiteral("10.3.%1.1").arg(held.size())));
            ASSERT_EQ(t.waitTurn(*held.back(), abort, Far), TVerdict::Check) << c.name;
        }
        ASSERT_FALSE(held.empty()) << c.name;
        std::atomic<int> winner{0};
        std::vector<std::thread> threads;
        int arrived = 0;
        for (const QString &address : {first, second}) {
            const int which = ++arrived;
            threads.emplace_back([&, address, which] {
                TLogonThrottle::TTurn turn(t, address);
                if (t.waitTurn(turn, abort, Far) == TVerdict::Check) {
                    int none = 0;
                    winner.compare_exchange_strong(none, which);
                }
            });
            while (t.waitingChecks() < arrived)
                QThread::msleep(1);
        }
        held.pop_back();
        for (int i = 0; i < 5000 && winner == 0; ++i)
            QThread::msleep(2);
        EXPECT_EQ(winner, c.firstGoesFirst ? 1 : 2) << c.name;
        t.stop();
        for (std::thread &th : threads)
            th.join();
    }
}

// Past its bound the throttle forgets the networks whose last failure is
// oldest (they are clean again), and quiet ones after a while.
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

// A turn that ends without an outcome (its logon stopped) and a success give
// their unit back at once; only failures spend the bucket.
TEST(LogonThrottle, OnlyFailuresSpendTheCeiling)
{
    TLogonThrottle t(1, 600000, NoRefillMs);
    std::atomic<bool> abort{false};
    for (int i = 0; i < 3 * TLogonThrottle::CeilingBurst; ++i) {
        TLogonThrottle::TTurn turn(t, QStringLiteral("10.%1.0.1").arg(i));
        ASSERT_EQ(t.waitTurn(turn, abort, TTickCount::getTickCount() + 5000), TVerdict::Check) << i;
        if (i % 2)
            t.reportSuccess(turn);
    }
    EXPECT_EQ(t.unitsLeft(), TLogonThrottle::CeilingBurst);
    for (int i = 0; i < TLogonThrottle::CeilingBurst; ++i)
        fail(t, QStringLiteral("10.%1.1.1").arg(i));
    EXPECT_EQ(t.unitsLeft(), 0);
    TLogonThrottle::TTurn last(t, QStringLiteral("10.99.0.1"));
    EXPECT_EQ(t.waitTurn(last, abort, TTickCount::getTickCount() + 300), TVerdict::Stopped);
}
