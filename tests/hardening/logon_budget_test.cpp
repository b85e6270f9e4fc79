// Logons that flood the service before any password: many of them at once,
// from one address and from several, each sending logon messages of the
// largest size a logon may carry; a logon whose password tries wait for
// their turn; and Viewers that close in the middle of a flood of turn words.
// What one logon holds is bounded wherever its bytes wait, its messages get
// no threads of their own, all connections before their password share one
// budget, and a peer's close ends its logon at once.

#include "flood_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::FloodFixture;
using kolvo::test::HostBuild;
using kolvo::test::waitFor;

namespace {

constexpr int MessagesPerLogon = 32;
// The bound of one logon message.
constexpr int MessageBytes = 1024 * 1024;
// What a flood of full logons may add to the service's peak: the budget of
// all connections before their password, the few password checks that may
// hash at once, and room for what every connection costs besides.
constexpr qint64 PeakCeilingKb = 192 * 1024;
// A flooder whose writes do not go out for this long has been cut off.
constexpr int FloodStallMs = 3000;
constexpr int TurnWordFloodMs = 3000;
constexpr int TurnWordStallMs = 500;
constexpr int TurnWordFlooders = 4;
constexpr int TurnWordChunkBytes = 64 * 1024;
// How long all logons of a flood may take to reach the TLS exchange.
constexpr int OpenLogonsMs = 60000;
// How long the service's threads are watched while password tries wait.
constexpr int TriesWatchMs = 1500;
// How soon the logons of peers that closed must be gone, threads and all.
constexpr int ClosedLogonsGoneMs = 2000;

// What a process holds resident, in kB, without the shadow memory of
// AddressSanitizer (the range it keeps on x86-64 Linux): the sanitizer
// shadows every page ever used and never gives those shadow pages back, so
// they would show what was once held, not what is. A release build has no
// mapping there.
qint64 heldKb(qint64 pid)
{
    constexpr quint64 ShadowFrom = 0x7fff8000ULL;
    constexpr quint64 ShadowTo = 0x10007fff8000ULL;
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    qint64 total = 0;
    bool shadow = false;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const int dash = line.indexOf('-');
        const int blank = line.indexOf(' ');
        bool from = false, to = false;
        const quint64 start = dash > 0 ? line.left(dash).toULongLong(&from, 16) : 0;
        const quint64 end = dash > 0 && blank > dash ? line.mid(dash + 1, blank - dash - 1).toULongLong(&to, 16) : 0;
        if (from && to) {
            shadow = start >= ShadowFrom && end <= ShadowTo;
        } else if (line.startsWith("Rss:") && !shadow) {
            total += line.mid(4).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return total;
}

// A password try whose text fills a logon message to its bound.
QByteArray fullPasswordTry()
{
    wire::Message m;
    m.code = 3;
    m.int32Param = 1;
    const int overhead = m.toXml().size();
    m.stringParam = QString(MessageBytes - overhead, QLatin1Char('w'));
    return m.toXml();
}

// A logon from source up to the TLS exchange.
bool openLogon(Link &link, TlsTurns &turns, quint16 port, const QString &source)
{
    qint32 w0 = 0, w1 = 0;
    return link.connectTo(QStringLiteral("127.0.0.1"), port, 5000, source) &&
           link.write(wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(Viewer::newSessionId())) &&
           link.readInt32(w0) && link.writeInt32(5) && link.readInt32(w1) && link.startTls() && turns.start();
}

struct FloodShape
{
    int addresses; // each its own /24: 127.<n>.0.1
    int logonsPerAddress;
};

class LogonBudget : public FloodFixture
{
protected:
    // Every logon of the shape first reaches the TLS exchange. Once all
    // have, opened() runs; then each sends its messages, each in a turn of
    // its own, as fast as the service takes them, while an honest Viewer
    // logs on beside them (honestFailure says why it did not; empty when it
    // did). Returns how many logons reached the exchange.
    int floodFullLogons(const FloodShape &shape, const std::function<void()> &opened, QString &honestFailure)
    {
        const QByteArray message = fullPasswordTry();
        EXPECT_EQ(message.size(), MessageBytes);
        const int logons = shape.addresses * shape.logonsPerAddress;
        std::atomic<int> open{0};
        std::atomic<int> failed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> flooders;
        for (int a = 0; a < shape.addresses; ++a) {
            const QString source = QStringLiteral("127.%1.0.1").arg(a + 1);
            for (int i = 0; i < shape.logonsPerAddress; ++i) {
                flooders.emplace_back([&, source] {
                    Link link;
                    TlsTurns turns(link);
                    if (!openLogon(link, turns, fPort, source)) {
                        ++failed;
                        return;
                    }
                    ++open;
                    link.setReadTimeout(FloodStallMs);
                    while (!go)
                        QThread::msleep(10);
                    for (int m = 0; m < MessagesPerLogon && link.isOpen(); ++m) {
                        if (!turns.send({message}))
                            break;
                    }
                });
            }
        }
        // What the service holds is measured from here: every logon must be
        // in, however slowly a loaded machine lets them in.
        const bool allTried = waitFor([&] { return open + failed == logons; }, OpenLogonsMs);
        EXPECT_TRUE(allTried) << open << " logons open and " << failed << " failed of " << logons;
        opened();
        go = true;
        const LogonResult honest = viewer().logon(Viewer::newSessionId(), Password);
        honestFailure = honest.ok() ? QString() : honest.error.isEmpty() ? QStringLiteral("no session") : honest.error;
        for (std::thread &f : flooders)
            f.join();
        return open;
    }

    void checkFullLogonFlood(const FloodShape &shape)
    {
        startFloodService();
        ASSERT_TRUE(logonOk().valid());
        const qint64 atRest = settledPeakKb();
        const qint64 heldAtRest = heldKb(fService.pid());
        ASSERT_GT(atRest, 0);
        ASSERT_GT(heldAtRest, 0);
        // Under the sanitizer every connection thread keeps a cache of freed
        // blocks of its own, so that the connections themselves cost about a
        // megabyte each (a tenth of that in the release build): there what
        // the messages add is measured from the moment the logons are open.
        qint64 before = atRest;
        QString honestFailure;
        const int open = floodFullLogons(
            shape,
            [&] {
                if (GetParam() == HostBuild::Sanitizer)
                    before = kolvo::test::residentKb(fService.pid());
            },
            honestFailure);
        EXPECT_EQ(open, shape.addresses * shape.logonsPerAddress);
        EXPECT_TRUE(honestFailure.isEmpty()) << "an honest logon beside the flood failed: " << honestFailure.toStdString();

        const qint64 peak = peakKb();
        EXPECT_LT(peak - before, PeakCeilingKb) << before << " kB before, " << peak << " kB at the peak";
        RecordProperty("peak_growth_kb", int(peak - before));
        QThread::msleep(AfterSettleMs);
        const qint64 held = heldKb(fService.pid());
        EXPECT_LT(held - heldAtRest, AfterCeilingKb)
            << heldAtRest << " kB held at rest, " << held << " kB " << AfterSettleMs << " ms after";
        RecordProperty("held_after_kb", int(held - heldAtRest));
        ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
        EXPECT_TRUE(logonOk().valid());
    }

    // The service's thread count once it has stayed the same for a second.
    int steadyThreads()
    {
        const qint64 pid = fService.pid();
        int threads = int(kolvo::test::procStatusValue(pid, "Threads:"));
        QElapsedTimer steady;
        steady.start();
        EXPECT_TRUE(waitFor(
            [&] {
                const int now = int(kolvo::test::procStatusValue(pid, "Threads:"));
                if (now != threads) {
                    threads = now;
                    steady.restart();
                }
                return steady.elapsed() >= 1000;
            },
            30000));
        return threads;
    }
};

} // namespace

// Logons that each send 32 password tries of 1 MiB: one logon holds at most
// its bound of them, wherever they wait, and all of them together at most
// the budget before the password.
TEST_P(LogonBudget, FullLogonMessagesFromOneAddress)
{
    checkFullLogonFlood({1, 32});
}

// The same from 8 addresses in distinct prefixes, 16 logons each.
TEST_P(LogonBudget, FullLogonMessagesFromEightAddresses)
{
    checkFullLogonFlood({8, 16});
}

// Viewers that flood idle turn words and then close: the service does not
// read out what they left before it ends their logons.
TEST_P(LogonBudget, ClosingPeersEndTheirLogonsWhateverTheyLeftUnread)
{
    startFloodService();
    ASSERT_TRUE(logonOk().valid());
    const int threadsBefore = steadyThreads();

    std::atomic<int> flooding{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < TurnWordFlooders; ++i) {
        flooders.emplace_back([&] {
            Link link;
            TlsTurns turns(link);
            if (!openLogon(link, turns, fPort, QString()))
                return;
            ++flooding;
            link.setReadTimeout(TurnWordStallMs);
            const QByteArray chunk = wire::int32LE(TlsTurns::Nothing).repeated(TurnWordChunkBytes / 4);
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < TurnWordFloodMs && link.isOpen())
                link.write(chunk);
            link.close();
        });
    }
    for (std::thread &f : flooders)
        f.join();
    ASSERT_EQ(flooding, TurnWordFlooders);
    const qint64 pid = fService.pid();
    EXPECT_TRUE(waitFor([&] { return kolvo::test::procStatusValue(pid, "Threads:") <= threadsBefore; }, ClosedLogonsGoneMs))
        << kolvo::test::procStatusValue(pid, "Threads:") << " threads, " << threadsBefore << " before";
    ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
    EXPECT_TRUE(logonOk().valid());
}

// A logon whose turn carries as many password tries as a logon may send,
// while a delay after a failure is in force: the tries wait for their turn
// in the logon's own thread, none in a thread of its own.
TEST_P(LogonBudget, PasswordTriesWaitingForTheirTurnHoldNoThreads)
{
    startFloodService();
    ASSERT_TRUE(logonOk().valid());
    LogonOptions wrong;
    wrong.passwords = QStringList{QStringLiteral("not the password")};
    ASSERT_EQ(viewer().logon(Viewer::newSessionId(), wrong).refusals.size(), 1);

    Link link;
    TlsTurns turns(link);
    ASSERT_TRUE(openLogon(link, turns, fPort, QString()));
    const int threadsBefore = steadyThreads();
    QList<QByteArray> tries;
    for (int i = 0; i < MessagesPerLogon; ++i) {
        wire::Message m;
        m.code = 3;
        m.int32Param = 1;
        m.stringParam = QStringLiteral("wrong %1").arg(i);
        tries.append(m.toXml());
    }
    ASSERT_TRUE(turns.send(tries));
    int most = threadsBefore;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < TriesWatchMs) {
        most = qMax(most, int(kolvo::test::procStatusValue(fService.pid(), "Threads:")));
        QThread::msleep(10);
    }
    EXPECT_LE(most, threadsBefore + 1) << threadsBefore << " threads before the tries";
}

INSTANTIATE_TEST_SUITE_P(Builds, LogonBudget, ::testing::ValuesIn(kolvo::test::BothHostBuilds),
                         kolvo::test::hostBuildName);
