// Guessing the password against the live service with its real delays and
// deadline: many peers, each logon from a network the host has not seen
// (a fresh IPv4 /24, or a fresh /64 of one IPv6 /48, added to the loopback
// device of the test's own network namespace), one wrong password per
// logon, guessing a four-digit password in order (a guess that got no
// verdict is tried again). For a minute the checks that ran stay within the
// ceiling of failed checks, the password is not found, no peer hears "wrong
// password" for a password nobody checked, and a Viewer from an address
// that logged on lately logs on promptly.

#include "flood_fixture.h"

#include "host/auth_protocol.h"
#include "host/logon_throttle.h"
#include "host/records/host_opt.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::FloodFixture;
using kolvo::test::HostBuild;
using kolvo::test::RefusalsHeard;

namespace {

constexpr int AttackMs = 60000;
constexpr int Peers = 128;
// A peer gives up a logon that has no verdict after this long and comes
// back from the next network: a thousand networks and more in a minute.
constexpr int PeerHoldMs = 3000;
constexpr int FreshNetworksAtLeast = 1000;
// Well past every guess the peers can have drawn while the ceiling holds
// (the checks that ran plus one in hand per peer), and found within seconds
// without the ceiling.
constexpr int PasswordIndex = 500;
// The vouched Viewer's logons: after the bucket is spent, one by one. Each
// waits as long as the host lets a logon take: how long its connection,
// handshake and hash take on a loaded machine is not what the test asks;
// that its check goes before every peer's is.
constexpr int VouchedLogons = 5;
constexpr int VouchedFirstAfterMs = 10000;
constexpr int VouchedWithinMs = TAuthProtocol::LogonDeadlineMs;
constexpr int VouchedPauseMs = 2000;
// IPv6 sources: /64s of one /48, added to the loopback device.
constexpr int V6Networks = 256;
// Set by the launcher that runs this program in a network namespace of its
// own: only there may the test add addresses, which every test beside it
// would otherwise read as the machine's own.
constexpr const char *OwnNetworkVariable = "KOLVO_TEST_OWN_NETWORK";

// The turns the service gave to vouched checks, from its debug lines: for
// each, its turn's number and the number of turns given before it came.
QList<QPair<quint64, quint64>> vouchedTurns(const QString &err)
{
    static const QRegularExpression line(
        QStringLiteral("password check from \\S+ \\(vouched\\) has turn (\\d+) after \\d+ ms \\((\\d+) turns given"));
    QList<QPair<quint64, quint64>> out;
    auto it = line.globalMatch(err);
    while (it.hasNext()) {
        const auto m = it.next();
        out.append({m.captured(1).toULongLong(), m.captured(2).toULongLong()});
    }
    return out;
}

QString guessText(int index)
{
    return QStringLiteral("%1").arg(index, 4, 10, QLatin1Char('0'));
}

// The guesses in order; one that got no verdict comes back before new ones.
class Guesses
{
public:
    int take()
    {
        QMutexLocker lock(&fLock);
        if (!fReturned.empty()) {
            const int g = fReturned.front();
            fReturned.pop_front();
            return g;
        }
        fHighest = fNext;
        return fNext++;
    }
    void giveBack(int guess)
    {
        QMutexLocker lock(&fLock);
        fReturned.push_back(guess);
    }
    int highest()
    {
        QMutexLocker lock(&fLock);
        return fHighest;
    }

private:
    QMutex fLock;
    std::deque<int> fReturned;
    int fNext = 0;
    int fHighest = -1;
};

struct Family
{
    const char *name;
    bool v6;
};

// Runs ip's commands (one a line) in one go; false when any fails.
bool runIpBatch(const QStringList &commands, const QString &folder)
{
    QFile file(folder + QStringLiteral("/ip-commands"));
    if (!file.open(QIODevice::WriteOnly) || file.write(commands.join(QLatin1Char('\n')).toUtf8() + '\n') < 0)
        return false;
    file.close();
    return QProcess::execute(QStringLiteral("ip"), {QStringLiteral("-batch"), file.fileName()}) == 0;
}

QString v6Source(int network)
{
    return QStringLiteral("fd00:4b:0:%1::1").arg(network % V6Networks, 0, 16);
}

class PasswordCeiling : public FloodFixture
{
protected:
    void adjustSettings(THostOpt &aOpt) override
    {
        aOpt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(guessText(PasswordIndex));
    }

    // The /64s of one /48 on the loopback device of the test's own network
    // (they go with it, when the test's last process ends); false where the
    // test has none or may not add them there.
    bool addV6Sources()
    {
        if (qEnvironmentVariable(OwnNetworkVariable) != QLatin1String("1"))
            return false;
        QStringList commands;
        for (int i = 0; i < V6Networks; ++i)
            commands << QStringLiteral("addr add %1/128 dev lo nodad").arg(v6Source(i));
        return runIpBatch(commands, fEnv.root());
    }

    void attack(const Family &family)
    {
        if (family.v6 && !addV6Sources())
            GTEST_SKIP() << "the test has no network namespace of its own where it may add IPv6 addresses";
        QElapsedTimer age; // the service's throttle is younger
        age.start();
        startThrottledService(TLogonThrottle::BaseDelayMs);
        ASSERT_FALSE(HasFatalFailure());
        const QString right = guessText(PasswordIndex);
        // 127.0.0.1 logs on once: the host vouches for it from now on.
        ASSERT_TRUE(viewer().logon(Viewer::newSessionId(), right).ok());

        std::atomic<bool> stop{false};
        std::atomic<int> nextNetwork{0};
        RefusalsHeard refusals;
        std::atomic<int> found{0};
        Guesses guesses;
        QMutex networksLock;
        std::set<QString> networks;
        std::vector<std::thread> peers;
        for (int p = 0; p < Peers; ++p) {
            peers.emplace_back([&] {
                while (!stop) {
                    const int n = nextNetwork++;
                    LogonOptions o;
                    QString network;
                    if (family.v6) {
                        o.source = v6Source(n);
                        network = o.source;
                    } else {
                        // 127.1.0.0/24 on: 127.0.0.0/24 is the vouched Viewer's.
                        o.source = QStringLiteral("127.%1.%2.1").arg(1 + n / 256).arg(n % 256);
                        network = o.source.section(QLatin1Char('.'), 0, 2);
                    }
                    {
                        QMutexLocker lock(&networksLock);
                        networks.insert(network);
                    }
                    const int guess = guesses.take();
                    o.passwords = QStringList{guessText(guess)};
                    o.deadlineMs = PeerHoldMs;
                    Viewer v(family.v6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"), fPort);
                    const LogonResult r = v.logon(Viewer::newSessionId(), o);
                    if (r.acceptedAfterMs >= 0)
                        ++found;
                    if (r.refusals.contains(LogonResult::RefusedWrongPassword))
                        refusals.add(o.source, 1);
                    else
                        guesses.giveBack(guess);
                }
            });
        }

        QElapsedTimer attackClock;
        attackClock.start();
        QThread::msleep(VouchedFirstAfterMs);
        // Each may fail, so that the run measures all of them.
        const TimedLogons vouched = timedLogons(right, VouchedLogons, VouchedWithinMs, VouchedPauseMs, VouchedLogons);
        while (attackClock.elapsed() < AttackMs)
            QThread::msleep(100);
        stop = true;
        for (std::thread &p : peers)
            p.join();
        const bool alive = serviceAlive();
        stopService();
        // Every line written, every refusal a peer heard counted.
        const int failed = failedChecksLogged();
        const qint64 ageMs = age.elapsed();

        ASSERT_TRUE(alive) << serviceStderr().toStdString();
        const int ceiling = TLogonThrottle::CeilingBurst + int(ageMs / TLogonThrottle::UnitRefillMs) + 1;
        EXPECT_LE(failed, ceiling) << ageMs << " ms since the service started";
        EXPECT_GT(failed, 0) << "no password was checked";
        EXPECT_EQ(found, 0) << "the password was found by guessing";
        EXPECT_LT(guesses.highest(), PasswordIndex);
        expectEveryRefusalChecked(refusals);
        EXPECT_EQ(vouched.succeeded, VouchedLogons) << vouched.failures.join(QLatin1Char('\n')).toStdString();
        // Each vouched check had the first turn given after it came, however
        // many peers' checks waited before it.
        const auto turns = vouchedTurns(serviceStderr());
        EXPECT_EQ(turns.size(), VouchedLogons);
        for (const auto &turn : turns)
            EXPECT_EQ(turn.first, turn.second + 1) << "peers' checks went before a vouched one";
        if (!family.v6) {
            EXPECT_GE(int(networks.size()), FreshNetworksAtLeast);
        }
        RecordProperty("failed_checks", failed);
        RecordProperty("ceiling", ceiling);
        RecordProperty("networks", int(networks.size()));
        RecordProperty("logons", int(nextNetwork));
        RecordProperty("vouched_slowest_ms", int(vouched.slowestMs));
    }
};

} // namespace

TEST_P(PasswordCeiling, FreshIpv4NetworksForAMinute)
{
    attack({"IPv4 /24s", false});
}

TEST_P(PasswordCeiling, FreshIpv6SubnetsOfOneSiteForAMinute)
{
    attack({"IPv6 /64s of one /48", true});
}

INSTANTIATE_TEST_SUITE_P(Builds, PasswordCeiling, ::testing::ValuesIn(kolvo::test::BothHostBuilds),
                         kolvo::test::hostBuildName);
