// The built service against ID servers that try to take it down: one that
// floods the control link with messages of the largest size, one that
// answers many relay requests with two such messages each at once, and one
// that drips a message a byte at a time. Memory is the service's peak
// resident size from /proc, and what it still holds once the attack is over,
// for the sanitizer build and for the release build that users run; after
// each, the service still serves a fresh logon, directly and through a relay.

#include "relix_fixture.h"

#include <QElapsedTimer>
#include <QThread>

using namespace kolvo::test;
using kolvo::idserver::RelayScript;
namespace wire = kolvo::viewer::wire;

namespace {
constexpr int RegistrationMs = 5000;
constexpr qint64 LargestMessage = 10485760;
// What the bounds let the service hold on top of what it held at the start.
constexpr qint64 CeilingKb = 256 * 1024;
// What may stay once the attack is over, read AfterSettleMs after its end.
constexpr qint64 AfterCeilingKb = 64 * 1024;
constexpr int AfterSettleMs = 10000;
constexpr int RelayRequests = 30;

// A control message of an unknown code (read and ignored) whose text has
// exactly size bytes, behind its length.
QByteArray framedFiller(int size)
{
    wire::Message msg;
    msg.code = 77;
    const QByteArray text = kolvo::idserver::filledMessage(msg, size);
    return wire::int64LE(text.size()) + text;
}
} // namespace

class HostileIdServer : public RelixFixture
{
protected:
    void startLinked(const QProcessEnvironment &extra = QProcessEnvironment())
    {
        IdSettings id;
        id.entryPort = fFake.listenControl();
        fViewerPort = fFake.listenViewer();
        ASSERT_NE(fViewerPort, 0);
        writeSettings(id);
        startService(QString(), extra);
        ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    }

    // The peak after a direct and a relayed logon, so that what those
    // allocate once is part of the start.
    qint64 warmStart()
    {
        EXPECT_TRUE(logonOk().valid());
        const kolvo::viewer::LogonResult r = relayedLogon();
        EXPECT_TRUE(r.ok()) << r.error.toStdString();
        return peakResidentKb(fService.pid());
    }

    // The linked service of the given build, its allocator keeping nothing
    // back, past its warm start; start is its peak then.
    void startMeasured(HostBuild build, qint64 &start)
    {
        fHostExe = hostExecutable(build);
        startLinked(noQuarantineEnvironment());
        start = warmStart();
        ASSERT_GT(start, 0);
    }

    // Relay requests on the control link, all at once, each relay answered
    // by script; the count of relays recorded before.
    int requestRelays(const RelayScript &script)
    {
        const int before = fFake.relays().size();
        fFake.setRelayScript(script);
        for (int i = 0; i < RelayRequests; ++i)
            EXPECT_TRUE(fFake.sendCode(5));
        return before;
    }

    // The peak within its ceiling, and what the service still holds a while
    // after the attack within the smaller one: freed memory went back.
    void expectMemoryWithinCeilings(qint64 start)
    {
        const qint64 peak = peakResidentKb(fService.pid());
        EXPECT_LE(peak - start, CeilingKb) << "start " << start << " kB, peak " << peak << " kB";
        RecordProperty("peak_kb_over_start", int(peak - start));
        QThread::msleep(AfterSettleMs);
        const qint64 held = residentKb(fService.pid());
        EXPECT_LE(held - start, AfterCeilingKb) << "start " << start << " kB, held " << held << " kB after";
        RecordProperty("held_kb_over_start", int(held - start));
    }

    // A fresh logon directly, and one through a relay on a fresh control link
    // of a well-behaved server.
    void expectFreshLogons()
    {
        ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
        EXPECT_TRUE(logonOk().valid());
        fFake.setRelayScript(RelayScript());
        const int registered = fFake.registrations().size();
        fFake.closeControl();
        ASSERT_TRUE(fFake.waitForRegistrations(registered + 1, 20000)) << serviceStderr().toStdString();
        const kolvo::viewer::LogonResult r = relayedLogon();
        EXPECT_TRUE(r.ok()) << r.error.toStdString();
    }
};

// The memory tests, each with both builds.
class HostileIdServerMemory : public HostileIdServer, public ::testing::WithParamInterface<HostBuild>
{
};

INSTANTIATE_TEST_SUITE_P(Builds, HostileIdServerMemory, ::testing::ValuesIn(BothHostBuilds), hostBuildName);

TEST_P(HostileIdServerMemory, ControlLinkFloodedWithLargestMessagesFor20s)
{
    qint64 start = 0;
    ASSERT_NO_FATAL_FAILURE(startMeasured(GetParam(), start));

    ASSERT_TRUE(fFake.startControlFlood(framedFiller(int(LargestMessage)), 20000));
    QThread::msleep(20000);
    // Every message was taken and read in its turn: the link held throughout.
    EXPECT_EQ(fFake.registrations().size(), 1);
    expectMemoryWithinCeilings(start);
    expectFreshLogons();
}

TEST_P(HostileIdServerMemory, ThirtyRelaysAnsweredWithTwoLargestMessagesAtOnce)
{
    qint64 start = 0;
    ASSERT_NO_FATAL_FAILURE(startMeasured(GetParam(), start));
    RelayScript script;
    script.fillFirstTo = int(LargestMessage);
    script.fillSecondTo = int(LargestMessage);
    const int before = requestRelays(script);
    // Each ends within the handshake's 30 s, read through or dropped.
    EXPECT_TRUE(fFake.waitForRelays(before + RelayRequests, 90000)) << fFake.relays().size();
    expectMemoryWithinCeilings(start);
    expectFreshLogons();
}

// Relays whose first message stops one byte short: each would hold its
// message for the whole of its handshake's time, so the messages being read
// share one budget and the rest wait for it without reading.
TEST_P(HostileIdServerMemory, ThirtyRelaysEachHoldingBackTheLastByteOfALargestMessage)
{
    qint64 start = 0;
    ASSERT_NO_FATAL_FAILURE(startMeasured(GetParam(), start));
    RelayScript script;
    script.fillFirstTo = int(LargestMessage);
    script.holdBackFirst = 1;
    const int before = requestRelays(script);
    // Taken every half second, each closed by the host at the end of its 30 s.
    ASSERT_TRUE(fFake.waitForRelays(before + RelayRequests, 60000)) << fFake.relays().size();
    const QList<kolvo::idserver::RelayRecord> records = fFake.relays().mid(before);
    for (const kolvo::idserver::RelayRecord &r : records) {
        EXPECT_TRUE(r.closedByHost);
        EXPECT_LT(r.closedAfterMs, 32000);
    }
    expectMemoryWithinCeilings(start);
    expectFreshLogons();
}

TEST_F(HostileIdServer, DrippedMessageReplacesTheLinkAbout30sAfterItBegan)
{
    startLinked();
    // A byte a second never lets a read stall, and the message needs minutes.
    const qint64 began = fFake.nowMs();
    ASSERT_TRUE(fFake.startControlDrip(framedFiller(400), 1000));
    ASSERT_TRUE(fFake.waitForRegistrations(2, 45000)) << serviceStderr().toStdString();
    const qint64 replacedAfter = fFake.registrations().at(1).atMs - began;
    // Its 30 s, plus up to a pass of the control loop to notice the message,
    // a read slice to notice the time, and the next connect's own delay.
    EXPECT_GE(replacedAfter, 30000);
    EXPECT_LT(replacedAfter, 34000);
    expectFreshLogons();
}
