// The live service against peers that try to take it down before any logon:
// texts that would expand inside the XML parser, blocks that inflate into
// millions of entries, many connections, slow openings and many wrong
// passwords at once. Memory, threads and descriptors are read from /proc.

#include "service_fixture.h"
#include "source_socket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::ServiceFixture;
using kolvo::test::connectFrom;
using kolvo::test::resetClose;
using kolvo::test::waitFor;

namespace {

qint64 peakMemoryKb(qint64 pid) { return kolvo::test::procStatusValue(pid, "VmHWM:"); }
int threadCount(qint64 pid) { return int(kolvo::test::procStatusValue(pid, "Threads:")); }
int descriptorCount(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                                     QDir::System).size());
}

constexpr quint16 FirstSourcePort = 21000;
// Hundreds of connection threads ending at once under the sanitizers on a
// machine that runs the whole suite beside them take more than a second.
constexpr int SettleMs = 5000;

// An XML record in UTF-16 (with its byte-order mark and encoding named)
// whose internal entity expands a thousandfold inside the parser.
QByteArray utf16EntityRecord(int size)
{
    QString head = QStringLiteral("<?xml version='1.0' encoding='UTF-16'?><!DOCTYPE kolvo_message [<!ENTITY a '") +
                   QString(1000, QLatin1Char('a')) + QStringLiteral("'><!ENTITY b '") +
                   QStringLiteral("&a;").repeated(100) +
                   QStringLiteral("'>]><kolvo_message><code>1</code><string_param>");
    const QString tail = QStringLiteral("</string_param><string_param_2>v</string_param_2></kolvo_message>");
    QString body;
    while (2 + 2 * (head.size() + body.size() + 3 + tail.size()) < size)
        body += QStringLiteral("&b;");
    return QByteArray("\xFF\xFE", 2) + wire::utf16le(head + body + tail);
}

// Memory of a service under AddressSanitizer: a small quarantine, so that
// freed blocks are reused and the peak follows what is really held.
QProcessEnvironment smallQuarantine()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:quarantine_size_mb=4"));
    return env;
}

} // namespace

class Hardening : public ServiceFixture
{
};

// A UTF-16 text with an internal entity, on a check-IP channel and as a
// logon message, is read as unparsable without ever reaching the parser:
// the service's peak memory stays where it was.
TEST_F(Hardening, Utf16EntityTextsLeaveMemoryFlat)
{
    startService(smallQuarantine());
    Viewer v = viewer();
    const QByteArray record = utf16EntityRecord(69000);
    ASSERT_LE(record.size(), 64 * 1024 + 4096);
    // Warm up everything a logon and a check-IP channel allocate once.
    ASSERT_TRUE(logonOk().valid());
    ASSERT_TRUE(v.checkIp(QStringLiteral("warm"), QStringLiteral("up")));
    QThread::msleep(300);
    const qint64 before = peakMemoryKb(fService.pid());
    ASSERT_GT(before, 0);

    for (int i = 0; i < 4; ++i) {
        QByteArray reply;
        EXPECT_TRUE(v.sendAndWaitClose(wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(record.size()) +
                                           record,
                                       20000, &reply));
        EXPECT_TRUE(reply.isEmpty());
    }
    for (int i = 0; i < 2; ++i) {
        Link link;
        qint32 w0 = 0, w1 = 0;
        ASSERT_TRUE(link.connectTo(v.host(), v.port()));
        ASSERT_TRUE(link.write(wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(Viewer::newSessionId())));
        ASSERT_TRUE(link.readInt32(w0) && link.writeInt32(5) && link.readInt32(w1));
        ASSERT_TRUE(link.startTls());
        TlsTurns turns(link);
        ASSERT_TRUE(turns.start());
        ASSERT_TRUE(turns.send({record}));
        // The host reads it as a message of code 0 and goes on: its hello
        // and then silence; nothing of the text is ever answered.
        QList<QByteArray> in;
        bool closed = false;
        for (int k = 0; k < 3 && turns.receive(in, closed) && !closed; ++k)
            turns.send({});
        for (const QByteArray &m : in)
            EXPECT_NE(wire::Message::fromXml(m).code, 4);
    }
    QThread::msleep(300);
    const qint64 after = peakMemoryKb(fService.pid());
    EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";
    ASSERT_TRUE(serviceAlive());
    EXPECT_TRUE(v.checkIp(QStringLiteral("key"), QStringLiteral("value")));
    EXPECT_TRUE(logonOk().valid());
}

// A command request of 16 KB that inflates into millions of empty list lines
// is refused within its bound.
TEST_F(Hardening, CommandRequestOfEmptyLinesIsRefusedWithinItsBound)
{
    startService(smallQuarantine());
    Viewer v = viewer();
    const Session s = logonOk();
    ASSERT_TRUE(v.command(s, 5).done); // warm up the command path
    QThread::msleep(300);
    const qint64 before = peakMemoryKb(fService.pid());

    const int listBytes = 16 * 1024 * 1024 - 8;
    QByteArray block = wire::int32LE(listBytes) + QByteArray("\xFF\xFE", 2);
    block.reserve(16 * 1024 * 1024);
    while (block.size() < 4 + listBytes)
        block += QByteArray("\n\0", 2);
    QByteArray packed;
    ASSERT_TRUE(wire::zlibCompress(block, packed));
    block.clear();
    EXPECT_LT(packed.size(), 64 * 1024);
    QByteArray blob;
    ASSERT_TRUE(wire::encryptBlob(s.key, packed, blob));
    Link link;
    ASSERT_TRUE(v.openChannel(link, wire::KindCommand, s));
    ASSERT_TRUE(link.write(wire::int32BE(blob.size()) + blob));
    QByteArray trailing;
    EXPECT_TRUE(link.waitPeerClosed(20000, &trailing));
    EXPECT_TRUE(trailing.isEmpty()) << "refused without a word";
    const qint64 after = peakMemoryKb(fService.pid());
    // The bound is 16 MiB; the inflated block and its text are held once,
    // a list of millions of lines is never built.
    EXPECT_LT(after - before, 4 * 16 * 1024) << before << " kB before, " << after << " kB after";
    ASSERT_TRUE(serviceAlive());
    EXPECT_TRUE(v.command(s, 1, {QStringLiteral("still")}).done);
}

// At start the service raises its soft descriptor limit to the hard one.
TEST_F(Hardening, SoftDescriptorLimitIsRaisedToTheHardOne)
{
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit lowered = own;
    lowered.rlim_cur = std::min<rlim_t>(own.rlim_max, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    startService();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit seen{};
    ASSERT_EQ(prlimit(pid_t(fService.pid()), RLIMIT_NOFILE, nullptr, &seen), 0);
    EXPECT_EQ(seen.rlim_cur, own.rlim_max);
}

// At a limit of 1024 descriptors, 1500 connect-and-close peers and 400 idle
// ones leave the service alive and serving; once the peers are gone its
// threads and descriptors are back near where they were within a second.
TEST_F(Hardening, ManyConnectionsAtTheDescriptorLimit)
{
    startService();
    const qint64 pid = fService.pid();
    rlimit limit{1024, 1024};
    ASSERT_EQ(prlimit(pid_t(pid), RLIMIT_NOFILE, &limit, nullptr), 0);
    ASSERT_TRUE(logonOk().valid());
    // The start is over when the agent panel's link is up: the service's
    // threads have stayed the same for two seconds.
    int threadsBefore = threadCount(pid);
    QElapsedTimer steady;
    steady.start();
    ASSERT_TRUE(waitFor(
        [&] {
            const int now = threadCount(pid);
            if (now != threadsBefore) {
                threadsBefore = now;
                steady.restart();
            }
            return steady.elapsed() >= 2000;
        },
        30000));
    const int fdsBefore = descriptorCount(pid);
    auto settledNearStart = [&] {
        return threadCount(pid) <= threadsBefore + 4 && descriptorCount(pid) <= fdsBefore + 8;
    };

    // Connect and close, from several peers at once.
    std::atomic<int> connects{0};
    std::vector<std::thread> peers;
    for (int p = 0; p < 6; ++p) {
        peers.emplace_back([&, p] {
            // A network each, as the service caps connections per network too.
            const QByteArray source = "127." + QByteArray::number(20 + p) + ".0.1";
            for (int i = 0; i < 250; ++i) {
                const int fd = connectFrom(fPort, source, quint16(FirstSourcePort + i));
                if (fd >= 0) {
                    ++connects;
                    resetClose(fd);
                }
            }
        });
    }
    for (std::thread &t : peers)
        t.join();
    EXPECT_EQ(connects, 1500);
    ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
    EXPECT_TRUE(waitFor(settledNearStart, SettleMs))
        << threadCount(pid) << " threads (" << threadsBefore << " before), " << descriptorCount(pid)
        << " descriptors (" << fdsBefore << " before)";

    // 400 idle peers from 20 addresses in 20 networks: past the total cap
    // the rest are closed at once.
    std::vector<int> idle;
    for (int a = 0; a < 20; ++a)
        for (int i = 0; i < 20; ++i) {
            const QByteArray source = "127." + QByteArray::number(a + 1) + ".1.1";
            const int fd = connectFrom(fPort, source, quint16(FirstSourcePort + i));
            if (fd >= 0)
                idle.push_back(fd);
        }
    EXPECT_EQ(idle.size(), 400u);
    QThread::msleep(1000);
    ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
    EXPECT_LE(descriptorCount(pid), 1024 - 64);
    for (int fd : idle)
        resetClose(fd);
    EXPECT_TRUE(waitFor(settledNearStart, SettleMs))
        << threadCount(pid) << " threads (" << threadsBefore << " before), " << descriptorCount(pid)
        << " descriptors (" << fdsBefore << " before)";
    EXPECT_TRUE(logonOk().valid());
}

// Everything before a channel arrives within 10 s of the connection, however
// slowly it drips: the opening words, the session line and a check-IP body.
TEST_F(Hardening, DrippedOpeningsEndAtTheirDeadline)
{
    startService();
    struct Case
    {
        const char *name;
        QByteArray head;  // sent at once
        QByteArray drip;  // then one byte a second
    };
    const Case cases[] = {
        {"opening words", {}, wire::openingWords(6, 0, wire::KindLogon)},
        {"session line", wire::openingWords(6, 0, wire::KindCommand), QByteArray(30, 'x')},
        {"check-IP body", wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(1000), QByteArray(30, '<')},
    };
    std::vector<qint64> closedAfter(std::size(cases), -1);
    std::vector<std::thread> peers;
    for (size_t i = 0; i < std::size(cases); ++i) {
        peers.emplace_back([&, i] {
            Link link;
            if (!link.connectTo(QStringLiteral("127.0.0.1"), fPort))
                return;
            QElapsedTimer clock;
            clock.start();
            link.write(cases[i].head);
            for (int k = 0; k < cases[i].drip.size() && clock.elapsed() < 20000; ++k) {
                link.write(cases[i].drip.mid(k, 1));
                if (link.waitPeerClosed(1000)) {
                    closedAfter[i] = clock.elapsed();
                    return;
                }
            }
        });
    }
    for (std::thread &t : peers)
        t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_GE(closedAfter[i], 9500) << cases[i].name;
        EXPECT_LT(closedAfter[i], 12500) << cases[i].name;
    }
    EXPECT_TRUE(logonOk().valid());
}

// Eight logons from one network that each try a wrong password at once,
// after a failure there has set a delay: their checks wait their turn one
// after another, each after the delay its network's last failure set, and
// those that get no turn before the Viewer gives up get no answer: a peer
// is never told "wrong password" for a password nobody checked.
TEST_F(Hardening, ParallelWrongPasswordsFromOneNetworkWaitTheirTurn)
{
    // The service's usual base delay (1 s), so that the delays run 1, 2, 4 s.
    QProcessEnvironment env;
    env.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QStringLiteral("1000"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.host.debug=true"));
    startService(env);
    Viewer v = viewer();
    LogonOptions wrong;
    wrong.passwords = QStringList{QStringLiteral("wrong")};
    const LogonResult first = v.logon(Viewer::newSessionId(), wrong);
    ASSERT_EQ(first.refusals.size(), 1);
    // From here the network's next check waits 1 s and the one after it 2 s
    // more: within 5 s at most two of the eight checks can run.
    wrong.deadlineMs = 5000;
    std::vector<LogonResult> results(8);
    std::vector<std::thread> logons;
    for (int i = 0; i < 8; ++i)
        logons.emplace_back([&, i] { results[size_t(i)] = v.logon(Viewer::newSessionId(), wrong); });
    for (std::thread &t : logons)
        t.join();
    int refused = 0;
    for (const LogonResult &r : results) {
        EXPECT_TRUE(r.tls) << r.error.toStdString();
        refused += r.refusals.size();
    }
    EXPECT_GE(refused, 1) << "no waiting check got its turn";
    EXPECT_LE(refused, 2) << "checks were answered without waiting their turn";
    EXPECT_TRUE(serviceAlive());
    // Every answer was a checked password (the first logon's among them);
    // a check may also have run as its Viewer gave up.
    fService.terminate();
    ASSERT_TRUE(fService.waitForExit(5000));
    const int checked = failedChecksLogged();
    EXPECT_GE(checked, 1 + refused);
    EXPECT_LE(checked, 3);
}

// A password whose turn cannot come before the logon's deadline (its network
// waits 30 s after a failure; the deadline is shortened below that) gets no
// verdict, and its logon still ends properly: the Viewer hears the host's
// closing turn before the deadline, not a cut connection.
TEST_F(Hardening, APasswordThatGetsNoTurnEndsItsLogonWithTheClosingTurn)
{
    constexpr int DeadlineMs = 8000;
    QProcessEnvironment env;
    env.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QStringLiteral("30000"));
    env.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DEADLINE_MS"), QString::number(DeadlineMs));
    startService(env);
    Viewer v = viewer();
    LogonOptions wrong;
    wrong.passwords = QStringList{QStringLiteral("wrong")};
    ASSERT_EQ(v.logon(Viewer::newSessionId(), wrong).refusals, QList<qint32>{LogonResult::RefusedWrongPassword});
    LogonOptions right;
    right.passwords = QStringList{Password};
    right.deadlineMs = 4 * DeadlineMs;
    QElapsedTimer took;
    took.start();
    const LogonResult r = v.logon(Viewer::newSessionId(), right);
    const qint64 ms = took.elapsed();
    EXPECT_TRUE(r.hostClosed) << ms << " ms: " << r.error.toStdString();
    EXPECT_TRUE(r.refusals.isEmpty());
    EXPECT_EQ(r.acceptedAfterMs, -1);
    EXPECT_LT(ms, DeadlineMs);
    EXPECT_TRUE(serviceAlive());
}
