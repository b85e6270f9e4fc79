// The built executable as a worker ("-work -ipc ID") on a private Xvfb,
// spoken to by the test's own peer: terminal information, the first frames
// in both codecs against the X server's picture, changed areas, idle words,
// a codec change through the input channel, and how the worker ends.

#include <gtest/gtest.h>

// Before the X11 headers that process_support.h brings: their macros break it.
#include <QDir>

#include "process_support.h"

#include "host/app/command_line_processor.h"
#include "screen/host_work_module.h"

#include <QDomDocument>
#include <QFile>
#include <QElapsedTimer>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace kolvo::test;

namespace {

// The text a sanitizer-built worker prints at the start of an AddressSanitizer report, so a clean
// stop also means no such report in its standard error.
const QString AsanReport = QStringLiteral("ERROR: AddressSanitizer");

// Adds a helper that reads frames until the decoded screen reaches a PSNR floor against the X
// server.
class WorkerProcessTest : public WorkerProcessFixture
{
protected:
    // Frames until the decoded screen matches the X server's picture; the
    // records of every frame read are added to seen.
    void expectScreen(WorkerPeer &peer, FrameDecoder &decoder, X11Client &x, double minPsnr,
                      QList<FrameRecord> *seen = nullptr)
    {
        // The timer is checked only between reads, and each readUntil may itself wait up to
        // kWaitMs, so a failing call can take close to twice kWaitMs.
        QElapsedTimer t;
        t.start();
        double last = 0;
        while (t.elapsed() < kWaitMs) {
            WorkerPeer::Packet p;
            // Fatal assertions here leave only this helper, not the calling test, which keeps
            // running. readUntil skips idle words, so only code-1 frames reach the decoder.
            ASSERT_TRUE(peer.readUntil(1, p, kWaitMs));
            QList<FrameRecord> records;
            QString error;
            // The decoder keeps the screen across calls, so the caller must pass the same decoder
            // it used for earlier frames.
            ASSERT_TRUE(decoder.decodeFrameBuffer(p.body, &records, &error)) << error.toStdString();
            if (seen)
                *seen += records;
            // A fresh root picture is taken on each round, so X changes that land after a frame
            // still count.
            last = kolvo::viewer::psnrRgb(decoder.screen(), rootPicture(x));
            if (last >= minPsnr)
                return;
        }
        FAIL() << "the screen never arrived; last PSNR " << last;
    }
};

} // namespace

// SetUp already waited until this query answered, so here it should succeed at once.
TEST_F(WorkerProcessTest, TerminalInformationGivesTheDisplaySize)
{
    QByteArray record;
    ASSERT_TRUE(WorkerPeer::termSessionInfo(path, record));
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(record));
    const QDomElement root = doc.documentElement();
    EXPECT_EQ(root.firstChildElement(QStringLiteral("screen_width")).text(), QString::number(kWidth));
    EXPECT_EQ(root.firstChildElement(QStringLiteral("screen_height")).text(), QString::number(kHeight));
    // Asked before any viewer has opened a screen channel, so these are the worker's values before
    // any viewer settings.
    EXPECT_EQ(root.firstChildElement(QStringLiteral("codec_type")).text(), QStringLiteral("0"));
    EXPECT_EQ(root.firstChildElement(QStringLiteral("pixel_format")).text(), QStringLiteral("0"));
}

// The pattern is painted before connecting, so the very first frame already has something to show.
TEST_F(WorkerProcessTest, FirstVp8FrameIsAKeyFrameOfTheScreen)
{
    X11Client x(xvfb.displayName());
    paintPicture(x);
    WorkerPeer screen(path);
    ASSERT_TRUE(screen.connectToWorker());
    // Codec type 1 with VPX allowed; the last flag is the vpx argument of openScreen.
    ASSERT_TRUE(screen.openScreen(1001, WorkerPeer::settingsRecord(1), WorkerPeer::viewerVersion(), true, true));
    WorkerPeer::Packet p;
    ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));
    FrameDecoder decoder;
    QList<FrameRecord> records;
    QString error;
    ASSERT_TRUE(decoder.decodeFrameBuffer(p.body, &records, &error)) << error.toStdString();
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records[0].vp8);
    EXPECT_TRUE(records[0].keyFrame);
    // The same number the fixture starts its marker with and settingsRecord puts in its version
    // attribute.
    EXPECT_EQ(records[0].build, 70511);
    EXPECT_EQ(records[0].pictureRect, QRect(0, 0, kWidth, kHeight));
    EXPECT_EQ(records[0].encodedRects, QList<QRect>{QRect(0, 0, kWidth, kHeight)});
    // A lossy frame is held only to a PSNR floor, not to exact pixels.
    EXPECT_GE(kolvo::viewer::psnrRgb(decoder.screen(), rootPicture(x)), kMinPsnr);
}

TEST_F(WorkerProcessTest, BitmapsWithZstdGiveExactPixels)
{
    X11Client x(xvfb.displayName());
    paintPicture(x);
    WorkerPeer screen(path);
    ASSERT_TRUE(screen.connectToWorker());
    // Codec type 0 with zstd allowed and VPX refused.
    ASSERT_TRUE(screen.openScreen(1002, WorkerPeer::settingsRecord(0), WorkerPeer::viewerVersion(), true, false));
    WorkerPeer::Packet p;
    ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));
    // More than 40 bytes are needed so that the four bytes at offset 36 exist.
    ASSERT_GT(p.body.size(), 40);
    EXPECT_EQ(p.body.mid(36, 4), QByteArray::fromHex("28b52ffd")) << "bodies are zstd frames";
    FrameDecoder decoder;
    ASSERT_TRUE(decoder.decodeFrameBuffer(p.body));
    // The first frame may show the screen before the pattern is complete; only then are more
    // frames read until the decoded screen is identical.
    if (kolvo::viewer::psnrRgb(decoder.screen(), rootPicture(x)) < PsnrIdentical)
        expectScreen(screen, decoder, x, PsnrIdentical);
    // QImage equality compares every pixel, stricter than the PSNR threshold above.
    EXPECT_EQ(decoder.screen(), rootPicture(x));
}

// No pattern is painted: first the plain screen is matched, then a window from a second client
// must arrive.
TEST_F(WorkerProcessTest, MappedWindowArrivesAsGrownRectangles)
{
    X11Client x(xvfb.displayName());
    WorkerPeer screen(path);
    ASSERT_TRUE(screen.connectToWorker());
    ASSERT_TRUE(screen.openScreen(1003, WorkerPeer::settingsRecord(0), WorkerPeer::viewerVersion(), true, false));
    FrameDecoder decoder;
    // This baseline read is not collected, so seen below holds only frames sent after the window
    // appeared.
    expectScreen(screen, decoder, x, PsnrIdentical);

    // A 60 by 40 window at (100, 80).
    const QRect window(100, 80, 60, 40);
    X11Client other(xvfb.displayName());
    ASSERT_TRUE(other.showWindow(window, 0x3366cc));
    QList<FrameRecord> seen;
    expectScreen(screen, decoder, x, PsnrIdentical, &seen);
    QRegion covered;
    for (const FrameRecord &r : seen)
        covered += r.rect;
    // Grown by 4 pixels on each side: QRect(96, 76, 68, 48).
    const QRect grown = window.adjusted(-4, -4, 4, 4);
    EXPECT_TRUE(covered.contains(grown));
    // Equality of the bounding rectangle means no frame touched anything outside the grown area.
    EXPECT_EQ(covered.boundingRect(), grown);
}

TEST_F(WorkerProcessTest, IdleScreenGivesAZeroWordEveryHalfSecond)
{
    // Never faster than one a half second allows over CountWindowMs (and what
    // a late start of the count may have let pile up)...
    constexpr int CountWindowMs = 2600;
    constexpr int MostZerosInWindow = 7;
    // ...and not much slower: the median of the gaps between the zero words,
    // which a loaded machine's late ones (and the bunch read after them) do
    // not move as long as most come at the worker's pace.
    constexpr int GapsMeasured = 8;
    constexpr qint64 MedianGapBelowMs = 1000;
    WorkerPeer screen(path);
    ASSERT_TRUE(screen.connectToWorker());
    ASSERT_TRUE(screen.openScreen(1004, WorkerPeer::settingsRecord(0), WorkerPeer::viewerVersion(), true, false));
    WorkerPeer::Packet p;
    // First a frame, then the first zero word, so counting starts just after a zero word; readAt's
    // first entry of 0 stands for it.
    ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));
    ASSERT_TRUE(screen.readUntil(0, p, kWaitMs));
    QElapsedTimer t;
    t.start();
    // When each zero word was read, from the first one on.
    std::vector<qint64> readAt{0};
    // The last read of this loop can end after CountWindowMs, so one timestamp may lie beyond the
    // window.
    while (t.elapsed() < CountWindowMs) {
        ASSERT_TRUE(screen.readScreenPacket(p, kWaitMs));
        EXPECT_EQ(p.code, 0);
        readAt.push_back(t.elapsed());
    }
    // Minus one leaves out the starting entry, counting only the words read inside the window.
    EXPECT_LE(int(readAt.size()) - 1, MostZerosInWindow);
    // Tops up until there are GapsMeasured plus one timestamps, that is at least eight gaps.
    while (int(readAt.size()) <= GapsMeasured) {
        ASSERT_TRUE(screen.readScreenPacket(p, kWaitMs));
        EXPECT_EQ(p.code, 0);
        readAt.push_back(t.elapsed());
    }
    std::vector<qint64> gaps;
    for (size_t i = 1; i < readAt.size(); ++i)
        gaps.push_back(readAt[i] - readAt[i - 1]);
    std::vector<qint64> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    std::string shown;
    for (const qint64 gap : gaps)
        shown += " " + std::to_string(gap);
    // With eight gaps the index is 4, the upper of the two middle values; more gaps come in when
    // the window alone already gave more words.
    EXPECT_LT(sorted[sorted.size() / 2], MedianGapBelowMs) << "gaps in ms:" << shown;
    // Puts the median into the test's XML report for later comparison between runs.
    RecordProperty("median_gap_ms", int(sorted[sorted.size() / 2]));
}

TEST_F(WorkerProcessTest, CodecChangeThroughInputIsAnnouncedBeforeTheNextFrame)
{
    X11Client x(xvfb.displayName());
    paintPicture(x);
    // Two peers on the same endpoint: one for the screen channel, one for input.
    WorkerPeer screen(path), input(path);
    ASSERT_TRUE(screen.connectToWorker());
    ASSERT_TRUE(screen.openScreen(1005, WorkerPeer::settingsRecord(0), WorkerPeer::viewerVersion(), true, true));
    FrameDecoder decoder;
    expectScreen(screen, decoder, x, PsnrIdentical);
    ASSERT_TRUE(input.connectToWorker());
    // The input channel is tied to the screen channel by the shared id 1005.
    ASSERT_TRUE(input.openInput(1005));
    // Record type 15 with a set to 1 and flags set to 1, sent as input code 1; sendInput succeeds
    // only if the worker answers with the record's length.
    ASSERT_TRUE(input.sendInput(1, WorkerPeer::inputRecord(15, 1, 0, 0, 1)));
    QByteArray announced;
    // readSettingsAnnouncement fails unless the first non-idle packet is a code-3 settings
    // message, which is what makes the announcement come before the next frame.
    ASSERT_TRUE(screen.readSettingsAnnouncement(announced));
    EXPECT_TRUE(announced.contains("<codec_type>1</codec_type>"));
    EXPECT_TRUE(announced.contains("<codec_quality>1</codec_quality>"));
    WorkerPeer::Packet p;
    ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));
    QList<FrameRecord> records;
    ASSERT_TRUE(decoder.decodeFrameBuffer(p.body, &records));
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records[0].vp8);
    EXPECT_TRUE(records[0].keyFrame);
    EXPECT_GE(kolvo::viewer::psnrRgb(decoder.screen(), rootPicture(x)), kMinPsnr);
    // The input channel still answers after the change.
    EXPECT_TRUE(input.keepAlive());
}

// Nothing else touches the worker: only the marker's stop should end it, within a bound well
// beyond kWaitMs.
TEST_F(WorkerProcessTest, QuitsWithinThreeWatchRoundsOnceTheMarkerStops)
{
    stopMarker();
    ASSERT_TRUE(worker.waitForExit(30000));
    EXPECT_EQ(worker.exitCode(), 0);
    EXPECT_FALSE(worker.crashed());
}

TEST_F(WorkerProcessTest, TerminationWithChannelsRunningEndsCleanly)
{
    X11Client x(xvfb.displayName());
    paintPicture(x);
    WorkerPeer screen(path), input(path);
    ASSERT_TRUE(screen.connectToWorker());
    ASSERT_TRUE(screen.openScreen(1006, WorkerPeer::settingsRecord(1), WorkerPeer::viewerVersion(), true, true));
    ASSERT_TRUE(input.connectToWorker());
    ASSERT_TRUE(input.openInput(1006));
    WorkerPeer::Packet p;
    ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));
    ASSERT_TRUE(input.keepAlive());
    // Both channels are open and a frame has been delivered when the worker is asked to end.
    worker.terminate();
    ASSERT_TRUE(worker.waitForExit(kWaitMs));
    EXPECT_EQ(worker.exitCode(), 0);
    EXPECT_FALSE(worker.crashed());
    EXPECT_FALSE(worker.standardError().contains(AsanReport)) << worker.standardError().toStdString();
}

TEST_F(WorkerProcessTest, LostDisplayEndsTheWorkerWithAnError)
{
    WorkerPeer screen(path);
    ASSERT_TRUE(screen.connectToWorker());
    ASSERT_TRUE(screen.openScreen(1007, WorkerPeer::settingsRecord(0), WorkerPeer::viewerVersion(), true, false));
    WorkerPeer::Packet p;
    ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));
    xvfb.kill(true, true);
    ASSERT_TRUE(worker.waitForExit(kWaitMs));
    // A display lost while a screen channel is running must give this exit code, not a crash.
    EXPECT_EQ(worker.exitCode(), THostWorkModule::ExitDisplayFailed);
    EXPECT_TRUE(worker.standardError().contains(QStringLiteral("display"))) << worker.standardError().toStdString();
}

// Its own process with id 78, so its endpoint cannot collide with the fixture's worker 77.
TEST_F(WorkerProcessTest, WorkerWithoutItsDisplayRefusesToStart)
{
    RoleProcess lost;
    QProcessEnvironment e = workerEnvironment();
    // A display number no server of this test listens on.
    e.insert(QStringLiteral("DISPLAY"), QStringLiteral(":7999"));
    ASSERT_TRUE(lost.start({QStringLiteral("-work"), QStringLiteral("-ipc"), QStringLiteral("78")}, e));
    ASSERT_TRUE(lost.waitForExit(kWaitMs));
    EXPECT_EQ(lost.exitCode(), THostWorkModule::ExitDisplayFailed);
    EXPECT_TRUE(lost.standardError().contains(QStringLiteral("display"))) << lost.standardError().toStdString();
}

TEST_F(WorkerProcessTest, WorkerThatCannotListenRefusesToStart)
{
    // One way of spoiling the runtime folder, with the exit code and the stderr word it must
    // cause.
    struct Case
    {
        const char *name;
        // Spoils the worker's runtime folder (given) for it.
        std::function<bool(const QString &)> spoil;
        int exitCode;
        const char *said;
    };
    const Case cases[] = {
        // Nothing can be made in it: refused before anything else.
        {"runtime folder is a file",
         [](const QString &runtime) {
             // Opening a path that does not exist for writing makes a plain file where the folder
             // should be.
             QFile file(runtime);
             return file.open(QIODevice::WriteOnly);
         },
         TCommandLineProcessor::ExitCannotStart, "private folder"},
        // The folder is fine, the endpoint's name is a folder that stays.
        {"endpoint name taken",
         [](const QString &runtime) {
             // The chain of folders ends in x, so the endpoint's name is taken by a non-empty
             // folder.
             return QDir().mkpath(runtime + QStringLiteral("/kolvo-host/") +
                                  TAppInstanceThread::processEndpointName(QStringLiteral("79")) + QStringLiteral("/x"));
         },
         THostWorkModule::ExitListenFailed, "listen"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RoleProcess deaf;
        QProcessEnvironment e = workerEnvironment();
        // The pointer difference is the case's index, giving spoilt-0 and spoilt-1.
        const QString runtime = env.root() + QStringLiteral("/spoilt-") + QString::number(&c - cases);
        ASSERT_TRUE(c.spoil(runtime));
        // Only the runtime folder differs from the fixture worker's environment.
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        ASSERT_TRUE(deaf.start({QStringLiteral("-work"), QStringLiteral("-ipc"), QStringLiteral("79")}, e));
        ASSERT_TRUE(deaf.waitForExit(kWaitMs));
        EXPECT_EQ(deaf.exitCode(), c.exitCode);
        EXPECT_TRUE(deaf.standardError().contains(QLatin1String(c.said))) << deaf.standardError().toStdString();
    }
}
