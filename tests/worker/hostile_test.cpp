// Hostile service ends against the live worker of the test build: lengths
// out of bounds, unknown kinds, cut words, records that do not parse and
// random bytes. Each connection ends cleanly or is served; the worker lives
// on, answers a fresh kind 5, and left no control session behind.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "process_support.h"

#include <random>

using namespace kolvo::test;

namespace {

// The one session with a real screen channel; the kind-4 cases join it.
constexpr qint32 kLiveSession = 2001;
// Used only by openings that must be refused; a late input channel checks at the end that no
// session exists for it.
constexpr qint32 kRefusedSession = 2002;

// A 32-bit word in big-endian order, as the worker reads it.
QByteArray be(qint32 v)
{
    return WorkerPeer::int32BE(v);
}

// Seeded generator, so each case sends the same bytes on every run; only the low byte of each draw
// is kept.
QByteArray randomBytes(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray b(n, '\0');
    for (char &c : b)
        c = char(rng() & 0xff);
    return b;
}

// What a case demands of its connection once its bytes have been written.
enum class Expect {
    Closed, // the worker ends the connection
    Served, // the connection stays usable (a keep-alive is answered)
    Either, // only the worker's survival counts
};

// Named so that SCOPED_TRACE reports which case failed.
struct Case
{
    const char *name;
    QByteArray bytes;
    Expect expect;
};

// Builds a kind-3 opening up to the flag words, with each length given apart from its data so that
// a length can disagree with the bytes that follow it.
QByteArray opening(qint32 id, qint32 settingsLength, const QByteArray &settings, qint32 versionLength,
                   const QByteArray &version)
{
    return be(3) + be(id) + be(settingsLength) + settings + be(versionLength) + version;
}

class WorkerHostileTest : public WorkerProcessFixture
{
};

} // namespace

TEST_F(WorkerHostileTest, HostileTableLeavesTheWorkerServing)
{
    const QByteArray settings = WorkerPeer::settingsRecord(0);
    const QByteArray version = WorkerPeer::viewerVersion();
    const QByteArray input = be(4) + be(kLiveSession);
    // Kind-4 cases all join the live session and then send a code word and a length: code 1
    // records may reach 1 MiB, code 3 messages 16 MiB; records of length 0, a data length of -1
    // and unknown codes must leave the channel usable. Cut words leave the worker waiting for the
    // rest, so only its survival counts.
    const std::vector<Case> cases = {
        {"nothing", {}, Expect::Either},
        {"cut kind word", QByteArray(2, '\0'), Expect::Either},
        {"kind 0", be(0), Expect::Closed},
        {"kind 1", be(1), Expect::Closed},
        {"kind 6", be(6), Expect::Closed},
        {"kind -1", be(-1), Expect::Closed},
        {"kind 2^31-1", be(0x7fffffff), Expect::Closed},
        {"kind 3 cut id", be(3) + QByteArray(3, '\1'), Expect::Either},
        {"kind 3 settings length -1", be(3) + be(kRefusedSession) + be(-1), Expect::Closed},
        {"kind 3 settings length 0", be(3) + be(kRefusedSession) + be(0), Expect::Closed},
        {"kind 3 settings length 2^31-1", be(3) + be(kRefusedSession) + be(0x7fffffff), Expect::Closed},
        {"kind 3 settings past 1 MiB", be(3) + be(kRefusedSession) + be((1 << 20) + 1), Expect::Closed},
        {"kind 3 version length -1", opening(kRefusedSession, settings.size(), settings, -1, {}), Expect::Closed},
        {"kind 3 version length 0", opening(kRefusedSession, settings.size(), settings, 0, {}), Expect::Closed},
        {"kind 3 version length 2^31-1", opening(kRefusedSession, settings.size(), settings, 0x7fffffff, {}),
         Expect::Closed},
        {"kind 3 cut flags", opening(kRefusedSession, settings.size(), settings, version.size(), version) + be(1),
         Expect::Either},
        {"kind 4 records length -1", input + be(1) + be(-1), Expect::Closed},
        {"kind 4 records length 2^31-1", input + be(1) + be(0x7fffffff), Expect::Closed},
        {"kind 4 records past 1 MiB", input + be(1) + be((1 << 20) + 1), Expect::Closed},
        {"kind 4 records length 0", input + be(1) + be(0), Expect::Served},
        {"kind 4 data length -1", input + be(2) + be(-1), Expect::Served},
        {"kind 4 data length 2^31-1", input + be(2) + be(0x7fffffff), Expect::Closed},
        {"kind 4 message past 16 MiB", input + be(3) + be((16 << 20) + 1), Expect::Closed},
        {"kind 4 unknown codes", input + be(0) + be(9) + be(-7), Expect::Served},
        {"kind 4 cut word", input + QByteArray(2, '\7'), Expect::Either},
        {"random after kind 3", be(3) + randomBytes(4096, 3), Expect::Either},
        {"random after kind 4", input + randomBytes(4096, 4), Expect::Either},
        {"random after kind 5", be(5) + randomBytes(4096, 5), Expect::Either},
        {"random after kind 9", be(9) + randomBytes(4096, 9), Expect::Closed},
    };

    // A session for the input channels to join.
    WorkerPeer screen(path);
    ASSERT_TRUE(screen.connectToWorker());
    ASSERT_TRUE(screen.openScreen(kLiveSession, settings, version, true, false));
    WorkerPeer::Packet p;
    ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkerPeer peer(path);
        ASSERT_TRUE(peer.connectToWorker());
        // The empty case writes nothing at all: the connection opens and closes without a byte.
        ASSERT_TRUE(c.bytes.isEmpty() || peer.writeBytes(c.bytes));
        switch (c.expect) {
        case Expect::Closed:
            EXPECT_TRUE(peer.waitClosed(kWaitMs));
            break;
        case Expect::Served: {
            // Nothing was echoed: the next word is the keep-alive's.
            qint32 word = 0;
            ASSERT_TRUE(peer.writeInt32(7));
            ASSERT_TRUE(peer.readInt32(word));
            EXPECT_EQ(word, 7);
            break;
        }
        case Expect::Either:
            break;
        }
        peer.close();
        // The worker must still be running after every case, not just at the end.
        ASSERT_TRUE(worker.isRunning());
    }
    // The live session's screen channel kept going throughout.
    ASSERT_TRUE(screen.readUntil(0, p, kWaitMs));

    // Records that do not parse are taken with their defaults.
    {
        WorkerPeer odd(path);
        ASSERT_TRUE(odd.connectToWorker());
        // Session 2003 opens with settings that are not XML and a random version, yet a frame must
        // still arrive.
        ASSERT_TRUE(odd.openScreen(2003, QByteArray("\xff<not xml"), randomBytes(64, 7), true, true));
        ASSERT_TRUE(odd.readUntil(1, p, kWaitMs));
        WorkerPeer oddInput(path);
        ASSERT_TRUE(oddInput.connectToWorker());
        ASSERT_TRUE(oddInput.openInput(2003));
        // Random records, random data and an unclosed message; the keep-alive afterwards shows
        // none of them ended the channel.
        ASSERT_TRUE(oddInput.sendInput(1, randomBytes(33, 8)));
        ASSERT_TRUE(oddInput.sendInput(2, randomBytes(50, 9)));
        ASSERT_TRUE(oddInput.sendInput(3, QByteArray("<kolvo_message><code>x</code>")));
        EXPECT_TRUE(oddInput.keepAlive());
    }

    QByteArray record;
    EXPECT_TRUE(WorkerPeer::termSessionInfo(path, record));
    // The worker's display, 640 pixels wide, is still reported after all the cases.
    EXPECT_TRUE(record.contains("<screen_width>640</screen_width>"));

    // No refused opening left a session: its input channel waits and ends.
    WorkerPeer late(path);
    ASSERT_TRUE(late.connectToWorker());
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(late.openInput(kRefusedSession));
    EXPECT_TRUE(late.waitClosed(kWaitMs));
    // The same lower bound as a waiting input channel in this process: about three seconds of
    // looking before it is ended.
    EXPECT_GE(t.elapsed(), 2500);

    EXPECT_TRUE(worker.isRunning());
    // Closing the last channel first, so the worker is terminated with no session open; the exit
    // code must then be 0.
    screen.close();
    worker.terminate();
    ASSERT_TRUE(worker.waitForExit(kWaitMs));
    EXPECT_EQ(worker.exitCode(), 0);
    // These strings mark AddressSanitizer and UndefinedBehaviorSanitizer reports in the worker's
    // error output.
    EXPECT_FALSE(worker.standardError().contains(QStringLiteral("ERROR: AddressSanitizer")))
        << worker.standardError().toStdString();
    EXPECT_FALSE(worker.standardError().contains(QStringLiteral("runtime error"))) << worker.standardError().toStdString();
}
