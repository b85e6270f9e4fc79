// Peers without the password against the live service: they connect from
// other networks, send three wrong passwords per connection and reconnect at
// once, for as long as honest Viewers log on one after another from
// 127.0.0.1. The honest logons go through promptly, and the failed checks of
// the whole run stay within the throttle's pace.

#include "flood_fixture.h"

#include "host/logon_throttle.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::FloodFixture;

namespace {

// The service's base delay: its delays run to 15 s and its pace allows one
// failed check per 5 s, short enough for a test and long enough that a
// line of a few peers' checks would keep an honest logon waiting far past
// HonestWithinMs.
constexpr int BaseDelayMs = 500;
constexpr int PaceMs = BaseDelayMs * TLogonThrottle::PaceIntervalFactor;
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

struct AttackShape
{
    int peers;
    int networks; // peer i comes from 127.<1 + i % networks>.0.<2 + i>
};

class LogonThrottleLive : public FloodFixture
{
protected:
    void checkHonestLogonsBeside(const AttackShape &shape)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QString::number(BaseDelayMs));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.host.debug=true"));
        // Into a file: a pipe that nobody reads while the test runs would
        // stall the service's debug output.
        fService.setErrorFile(fEnv.root() + QStringLiteral("/service.err"));
        startFloodService(env);
        ASSERT_FALSE(HasFatalFailure());

        std::atomic<bool> stop{false};
        std::atomic<int> peerLogons{0};
        std::atomic<int> peerRefusals{0};
        QElapsedTimer run;
        run.start();
        std::vector<std::thread> peers;
        for (int i = 0; i < shape.peers; ++i) {
            peers.emplace_back([&, i] {
                LogonOptions wrong;
                wrong.passwords = QStringList{QStringLiteral("wrong 1"), QStringLiteral("wrong 2"),
                                              QStringLiteral("wrong 3")};
                wrong.deadlineMs = PeerLogonMs;
                wrong.source = QStringLiteral("127.%1.0.%2").arg(1 + i % shape.networks).arg(2 + i);
                Viewer v = viewer();
                while (!stop) {
                    const LogonResult r = v.logon(Viewer::newSessionId(), wrong);
                    ++peerLogons;
                    peerRefusals += r.refusals.size();
                    QThread::msleep(PeerPauseMs);
                }
            });
        }
        QThread::msleep(AttackBeforeMs);

        int succeeded = 0;
        qint64 slowest = 0;
        QStringList failures;
        for (int i = 0; i < HonestLogons; ++i) {
            LogonOptions right;
            right.passwords = QStringList{Password};
            right.deadlineMs = HonestWithinMs;
            QElapsedTimer took;
            took.start();
            const LogonResult r = viewer().logon(Viewer::newSessionId(), right);
            const qint64 ms = took.elapsed();
            slowest = std::max(slowest, ms);
            if (r.ok() && ms <= HonestWithinMs) {
                ++succeeded;
            } else {
                failures << QStringLiteral("logon %1 after %2 ms: %3").arg(i).arg(ms).arg(r.error);
                if (failures.size() > HonestLogons / 10)
                    break; // decided
            }
            QThread::msleep(HonestPauseMs);
        }
        const qint64 runMs = run.elapsed();
        const bool alive = serviceAlive();
        const int failed = failedChecksLogged();
        // The peers' logons end with the service.
        stop = true;
        fService.terminate();
        if (!fService.waitForExit(5000))
            fService.kill();
        for (std::thread &p : peers)
            p.join();

        EXPECT_GE(succeeded, HonestLogons - HonestLogons / 10) << failures.join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(alive) << serviceStderr().toStdString();

        // Each network's first failure is free; then a burst, then one per
        // interval of the pace.
        const int pace = shape.networks + TLogonThrottle::PaceBurst + int(runMs / PaceMs) + 1;
        EXPECT_GE(failed, shape.networks) << "the peers' passwords were not checked";
        EXPECT_LE(failed, pace) << runMs << " ms of attack";
        EXPECT_GT(peerRefusals, failed) << "peers were refused only after checks";
        RecordProperty("honest_succeeded", succeeded);
        RecordProperty("honest_slowest_ms", int(slowest));
        RecordProperty("failed_checks", failed);
        RecordProperty("pace_bound", pace);
        RecordProperty("peer_logons", int(peerLogons));
        RecordProperty("run_ms", int(runMs));
    }

    // Failed password checks named in the service's debug output.
    int failedChecksLogged()
    {
        static const QRegularExpression line(QStringLiteral("password check from \\S+ failed \\("));
        return int(serviceStderr().count(line));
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

INSTANTIATE_TEST_SUITE_P(Builds, LogonThrottleLive, ::testing::ValuesIn(kolvo::test::BothHostBuilds),
                         kolvo::test::hostBuildName);
