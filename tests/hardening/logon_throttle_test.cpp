// Peers without the password against the live service: they connect from
// other networks, send three wrong passwords per connection and reconnect at
// once, for as long as honest Viewers log on one after another from
// 127.0.0.1. The honest logons go through promptly, the failed checks of the
// whole run stay within the throttle's ceiling, and a peer hears "wrong
// password" only for a password that was checked. Beside them: Viewers that
// mistype once, among networks that fail fast or slowly, and Viewers that
// share a failing peer's network or address (as relayed Viewers share the ID
// server's).

#include "flood_fixture.h"

#include "common/tcp_socket.h"
#include "host/auth_protocol.h"
#include "host/logon_throttle.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::FloodFixture;
using kolvo::test::RefusalsHeard;

namespace {

// The service's base delay: its delays run to 15 s, short enough for a test
// and long enough that a line of a few peers' checks would keep an honest
// logon waiting far past HonestWithinMs. The ceiling is the real one.
constexpr int BaseDelayMs = 500;
constexpr int AttackBeforeMs = 4000;
constexpr int HonestLogons = 10;
constexpr int HonestPauseMs = 500;
constexpr int HonestWithinMs = 15000;
// A peer's logon ends after its three refusals, or when the host ends it:
// it waits as long as the host lets it (the run ends by stopping the
// service).
constexpr int PeerLogonMs = 120000;
// Between a peer's connections: a moment that keeps the run's connections
// (and the loopback ports they take) to a few hundred.
constexpr int PeerPauseMs = 200;
// Until a handful of networks have failed twice each under the ceiling.
constexpr int FailuresFirstWithinMs = 90000;

struct AttackShape
{
    int peers;
    int networks; // peer i comes from 127.<1 + i % networks>.0.<2 + i>
};

class LogonThrottleLive : public FloodFixture
{
protected:
    // Peers from source(i) that send wrong passwords, count per logon, until
    // stop; their logons wait as long as the host lets them.
    std::vector<std::thread> wrongPasswordPeers(int peers, const std::function<QString(int)> &source, int count,
                                                std::atomic<bool> &stop, RefusalsHeard &refusals)
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < peers; ++i) {
            threads.emplace_back([&, i, source, count] {
                LogonOptions wrong;
                for (int k = 0; k < count; ++k)
                    wrong.passwords << QStringLiteral("wrong %1").arg(k + 1);
                wrong.deadlineMs = PeerLogonMs;
                wrong.source = source(i);
                Viewer v = viewer();
                while (!stop) {
                    const LogonResult r = v.logon(Viewer::newSessionId(), wrong);
                    refusals.add(wrong.source, r.refusals.count(LogonResult::RefusedWrongPassword));
                    QThread::msleep(PeerPauseMs);
                }
            });
        }
        return threads;
    }

    // Ends the peers' logons with the service; then its lines are all
    // written, and every refusal a peer heard is counted.
    void stopAttack(std::atomic<bool> &stop, std::vector<std::thread> &peers)
    {
        stop = true;
        stopService();
        for (std::thread &p : peers)
            p.join();
    }

    void checkHonestLogonsBeside(const AttackShape &shape)
    {
        startThrottledService(BaseDelayMs);
        ASSERT_FALSE(HasFatalFailure());

        std::atomic<bool> stop{false};
        RefusalsHeard peerRefusals;
        QElapsedTimer run;
        run.start();
        std::vector<std::thread> peers = wrongPasswordPeers(
            shape.peers,
            [&](int i) { return QStringLiteral("127.%1.0.%2").arg(1 + i % shape.networks).arg(2 + i); }, 3, stop,
            peerRefusals);
        QThread::msleep(AttackBeforeMs);

        const TimedLogons honest =
            timedLogons(Password, HonestLogons, HonestWithinMs, HonestPauseMs, HonestLogons / 10);
        const bool alive = serviceAlive();
        stopAttack(stop, peers);
        const qint64 runMs = run.elapsed();
        const int failed = failedChecksLogged();

        EXPECT_GE(honest.succeeded, HonestLogons - HonestLogons / 10)
            << honest.failures.join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(alive) << serviceStderr().toStdString();

        // The burst, then one per refill (the service's throttle is younger
        // than the run's clock).
        const int pace = ceilingFor(runMs);
        EXPECT_GE(failed, shape.networks) << "the peers' passwords were not checked";
        EXPECT_LE(failed, pace) << runMs << " ms of attack";
        // The service may have ended with refusals unsent, never the reverse.
        expectEveryRefusalChecked(peerRefusals);
        RecordProperty("honest_succeeded", honest.succeeded);
        RecordProperty("honest_slowest_ms", int(honest.slowestMs));
        RecordProperty("failed_checks", failed);
        RecordProperty("pace_bound", pace);
        RecordProperty("run_ms", int(runMs));
    }

    static int ceilingFor(qint64 runMs)
    {
        return TLogonThrottle::CeilingBurst + int(runMs / TLogonThrottle::UnitRefillMs) + 1;
    }
};

} // namespace

TEST_P(LogonThrottleLive, FourPeersFromOneNetwork)
{
    checkHonestLogonsBeside({4, 1});
}

TEST_P(LogonThrottleLive, SixteenPeersFromOneNetwork)
{
    checkHonestLogonsBeside({16, 1});
}

TEST_P(LogonThrottleLive, SixteenPeersFromEightNetworks)
{
    checkHonestLogonsBeside({16, 8});
}

// Six networks keep failing, twice each at least, and hold the bucket at the
// clean networks' allowance. A Viewer from another network mistypes once: its
// network now fails too, but with fewer failures than theirs, so its right
// password gets a unit before them and it logs on within the logon's
// deadline.
TEST_P(LogonThrottleLive, ViewerThatMistypedOnceLogsOnBesideSixFailingNetworks)
{
    constexpr int FailingNetworks = 6;
    startThrottledService(BaseDelayMs);
    ASSERT_FALSE(HasFatalFailure());
    std::atomic<bool> stop{false};
    RefusalsHeard refusals;
    std::vector<std::thread> peers = wrongPasswordPeers(
        FailingNetworks, [](int i) { return QStringLiteral("127.%1.0.2").arg(1 + i); }, 3, stop, refusals);
    // The ceiling lets them fail about once in 7.5 s between them.
    constexpr int FailuresEach = 2;
    for (int waited = 0; waited < FailuresFirstWithinMs && failedChecksLogged() < FailuresEach * FailingNetworks;
         waited += 500)
        QThread::msleep(500);
    const int failedBefore = failedChecksLogged();
    LogonOptions mistyped;
    mistyped.passwords = QStringList{QStringLiteral("mistyped"), Password};
    mistyped.source = QStringLiteral("127.20.0.5");
    QElapsedTimer took;
    took.start();
    const LogonResult r = viewer().logon(Viewer::newSessionId(), mistyped);
    const qint64 ms = took.elapsed();
    stopAttack(stop, peers);
    ASSERT_GE(failedBefore, FailuresEach * FailingNetworks) << "the networks did not fail as the test needs";
    EXPECT_TRUE(r.ok()) << ms << " ms: " << r.error.toStdString();
    EXPECT_EQ(r.refusals, QList<qint32>{LogonResult::RefusedWrongPassword});
    expectEveryRefusalChecked(refusals);
    RecordProperty("logon_ms", int(ms));
}

// Twelve networks fail slowly, with the service's real delays: each starts a
// logon every 5 s that sends one wrong password and waits for its answer.
// Between them they spend the ceiling's refill, so each fails about once in
// 90 s, by which time its delay has gone. Once each has failed twice,
// Viewers from networks of their own, one after another, mistype once and
// then send the right password in the same logon: their second check goes
// before the networks' waiting ones, and they log on within the logon's
// deadline.
TEST_P(LogonThrottleLive, ViewersThatMistypedOnceLogOnBesideTwelveSlowlyFailingNetworks)
{
    constexpr int SlowNetworks = 12;
    constexpr int StartEveryMs = 5000;
    // Enough for a network's logons that each wait up to the host's deadline.
    constexpr int ThreadsPerNetwork = 2 + TAuthProtocol::LogonDeadlineMs / StartEveryMs;
    constexpr int FailuresEach = 2;
    constexpr int MistypingViewers = 5;
    constexpr int MistypingLoggedOnAtLeast = 4;
    // The networks' second failures come at the ceiling's refill: the burst
    // goes to first failures, and a failing network's check waits until the
    // bucket holds more than the clean networks' allowance, so they are all
    // in after 18 refills of 7.5 s (135 s)...
    constexpr int FailuresEachAfterMs =
        (FailuresEach * SlowNetworks - TLogonThrottle::CeilingBurst + TLogonThrottle::CleanAllowance) *
        TLogonThrottle::UnitRefillMs;
    // ...and waited for a minute longer.
    constexpr int FailuresEachWithinMs = FailuresEachAfterMs + 60000;
    // Every wait of the run, from the service's being up to the last
    // Viewer's end: with the service's start (ServiceUpMs) and stop it stays
    // well inside the ctest time-out (420 s), so that Viewers that get no
    // turn fail here, by name. The Viewers, one after another, have what the
    // warm-up leaves: each logs on after two refills when all goes well.
    constexpr int RunBudgetMs = 350000;
    static_assert(RunBudgetMs - FailuresEachWithinMs >= MistypingViewers * 4 * TLogonThrottle::UnitRefillMs,
                  "room for the Viewers after the longest warm-up");
    startThrottledService(TLogonThrottle::BaseDelayMs);
    ASSERT_FALSE(HasFatalFailure());
    QElapsedTimer run;
    run.start();
    std::atomic<bool> stop{false};
    RefusalsHeard refusals;
    std::vector<std::thread> peers;
    std::array<std::atomic<int>, SlowNetworks> started{};
    for (int i = 0; i < SlowNetworks; ++i) {
        for (int k = 0; k < ThreadsPerNetwork; ++k) {
            peers.emplace_back([&, i] {
                // Network i's starts, a twelfth of the period apart from
                // the network before it.
                const qint64 firstAt = i * StartEveryMs / SlowNetworks;
                for (;;) {
                    const int n = started[i]++;
                    while (!stop && run.elapsed() < firstAt + qint64(n) * StartEveryMs)
                        QThread::msleep(50);
                    if (stop)
                        return;
                    LogonOptions wrong;
                    wrong.passwords = QStringList{QStringLiteral("wrong")};
                    wrong.deadlineMs = PeerLogonMs;
                    wrong.source = QStringLiteral("127.%1.0.%2").arg(1 + i).arg(2 + n % 8);
                    const LogonResult r = viewer().logon(Viewer::newSessionId(), wrong);
                    refusals.add(wrong.source, r.refusals.count(LogonResult::RefusedWrongPassword));
                }
            });
        }
    }
    // As many failures as if each had failed twice (the throttle takes the
    // fewest failures first, so each has).
    while (run.elapsed() < FailuresEachWithinMs && failedChecksLogged() < FailuresEach * SlowNetworks)
        QThread::msleep(500);
    const int failedBefore = failedChecksLogged();
    const qint64 warmUpMs = run.elapsed();
    int leastBefore = std::numeric_limits<int>::max();
    const QMap<QString, int> loggedBefore = failedChecksLoggedByNetwork();
    for (int i = 0; i < SlowNetworks; ++i)
        leastBefore =
            std::min(leastBefore, loggedBefore.value(TTCPSocket::networkText(QStringLiteral("127.%1.0.2").arg(1 + i))));

    int loggedOn = 0;
    qint64 slowestMs = 0;
    QStringList failures;
    for (int j = 0; j < MistypingViewers && failedBefore >= FailuresEach * SlowNetworks; ++j) {
        // The logon's deadline, unless the run's budget ends first: a Viewer
        // cut short, or left without time, is named with the others.
        const qint64 left = RunBudgetMs - run.elapsed();
        if (left <= 0) {
            failures << QStringLiteral("Viewer %1: not started, the run's %2 ms were spent").arg(j).arg(RunBudgetMs);
            continue;
        }
        LogonOptions mistyped;
        mistyped.passwords = QStringList{QStringLiteral("mistyped"), Password};
        mistyped.source = QStringLiteral("127.%1.0.5").arg(100 + j);
        mistyped.deadlineMs = int(std::min<qint64>(TAuthProtocol::LogonDeadlineMs, left));
        QElapsedTimer took;
        took.start();
        const LogonResult r = viewer().logon(Viewer::newSessionId(), mistyped);
        const qint64 ms = took.elapsed();
        slowestMs = std::max(slowestMs, ms);
        if (r.ok() && r.refusals == QList<qint32>{LogonResult::RefusedWrongPassword})
            ++loggedOn;
        else
            failures << QStringLiteral("Viewer %1 after %2 ms (deadline %3 ms): %4")
                            .arg(j)
                            .arg(ms)
                            .arg(mistyped.deadlineMs)
                            .arg(r.error);
    }
    stopAttack(stop, peers);
    const qint64 runMs = run.elapsed();
    const int failed = failedChecksLogged();

    ASSERT_GE(failedBefore, FailuresEach * SlowNetworks)
        << "the networks did not fail as the test needs within " << FailuresEachWithinMs << " ms";
    EXPECT_GE(loggedOn, MistypingLoggedOnAtLeast) << failures.join(QLatin1Char('\n')).toStdString();
    EXPECT_LE(failed, ceilingFor(runMs)) << runMs << " ms of attack";
    expectEveryRefusalChecked(refusals);
    RecordProperty("warm_up_ms", int(warmUpMs));
    RecordProperty("fewest_failures_of_a_network_before", leastBefore);
    RecordProperty("logged_on", loggedOn);
    RecordProperty("slowest_ms", int(slowestMs));
    RecordProperty("failed_checks", failed);
    RecordProperty("run_ms", int(runMs));
}

// Viewers with the right password that share a network, or an address, with
// a failing peer (as relayed Viewers share the ID server's address) wait
// for their turn; none of them is ever told "wrong password".
struct SharedNetworkCase
{
    const char *name;
    int baseDelayMs;
    int peers;          // from PeerSource
    int peerPasswords;  // wrong passwords per peer logon
    bool peersKeepOn;   // false: each peer logs on once
    QStringList honest; // sources of the Viewers with the right password, at once
};

class SharedNetworkLive : public LogonThrottleLive
{
protected:
    static inline const QString PeerSource = QStringLiteral("127.30.0.2");

    void check(const SharedNetworkCase &c)
    {
        startThrottledService(c.baseDelayMs);
        ASSERT_FALSE(HasFatalFailure());
        std::atomic<bool> stop{!c.peersKeepOn};
        RefusalsHeard peerRefusals;
        if (!c.peersKeepOn) {
            // Its failure sets the network's delay before the Viewers come.
            LogonOptions wrong;
            wrong.passwords = QStringList{QStringLiteral("wrong")};
            wrong.source = PeerSource;
            const LogonResult r = viewer().logon(Viewer::newSessionId(), wrong);
            ASSERT_EQ(r.refusals, QList<qint32>{LogonResult::RefusedWrongPassword}) << r.error.toStdString();
        }
        std::vector<std::thread> peers =
            c.peersKeepOn ? wrongPasswordPeers(c.peers, [](int) { return PeerSource; }, c.peerPasswords, stop,
                                               peerRefusals)
                          : std::vector<std::thread>();
        if (c.peersKeepOn)
            QThread::msleep(AttackBeforeMs);
        std::vector<LogonResult> results(c.honest.size());
        std::vector<std::thread> honest;
        for (int i = 0; i < c.honest.size(); ++i) {
            honest.emplace_back([&, i] {
                LogonOptions right;
                right.passwords = QStringList{Password};
                right.source = c.honest[i];
                results[i] = viewer().logon(Viewer::newSessionId(), right);
            });
        }
        for (std::thread &h : honest)
            h.join();
        stopAttack(stop, peers);
        int ok = 0;
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_FALSE(results[i].refusals.contains(LogonResult::RefusedWrongPassword))
                << c.name << ": Viewer " << i << " was told its right password was wrong";
            ok += results[i].ok();
        }
        expectEveryRefusalChecked(peerRefusals);
        RecordProperty("honest_ok", ok);
        if (!c.peersKeepOn)
            EXPECT_EQ(ok, int(results.size())) << c.name;
        else
            EXPECT_GE(ok, 1) << c.name;
    }
};

TEST_P(SharedNetworkLive, ANetworksSecondCheckWhileItsFirstWaits)
{
    check({"second check of a network while its first waits", 2000, 1, 1, false,
           QStringList{QStringLiteral("127.30.0.3"), QStringLiteral("127.30.0.4")}});
}

TEST_P(SharedNetworkLive, ViewersBesideAPeerThatKeepsTheirAddressFailing)
{
    check({"Viewers at a failing peer's address", 200, 3, 3, true,
           QStringList{PeerSource, PeerSource, PeerSource}});
}

INSTANTIATE_TEST_SUITE_P(Builds, SharedNetworkLive, ::testing::ValuesIn(kolvo::test::BothHostBuilds),
                         kolvo::test::hostBuildName);

INSTANTIATE_TEST_SUITE_P(Builds, LogonThrottleLive, ::testing::ValuesIn(kolvo::test::BothHostBuilds),
                         kolvo::test::hostBuildName);
