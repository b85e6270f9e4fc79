// The screen channel end to end with the real worker: the built service on
// a private Xvfb, the test Viewer on loopback, X clients painting. Pictures
// are held to what the X server shows; worker restarts, the service's end
// and the adaptive level are watched through the processes themselves.

#include "screen_fixture.h"

#include "common/local_endpoint.h"
#include "frame_decoder.h"
#include "process_tree.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QScopeGuard>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

// Xlib last: its macros clash with Qt's and GoogleTest's names.
#include "x11_client.h"

using namespace kolvo::viewer;
using kolvo::test::ScreenFixture;
using kolvo::test::waitFor;
using kolvo::test::X11Client;

namespace {

// VP8 of screen content at the encoder's levels stays above this.
constexpr double MinPsnr = 30.0;
// A worker killed is found by the relay's read stall, replaced after a
// pause, then asked for the screen again.
constexpr int NewWorkerMs = 15000;
// Three checks of the markers, 2 s apart, after the marker stops beating.
constexpr int WatchQuitMs = 20000;

bool isRed(QRgb c)
{
    return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60;
}

} // namespace

class RealScreen : public ScreenFixture
{
protected:
    void SetUp() override { startRealScreenService(); }

    // Reads, decodes and acknowledges frames until done holds or ms pass.
    // The records of the first frame read go to first.
    bool decodeUntil(ScreenClient &screen, FrameDecoder &decoder, const std::function<bool()> &done, int ms,
                     QList<FrameRecord> *first = nullptr, QByteArray *firstBytes = nullptr)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            ScreenFrame frame;
            if (!screen.readFrame(frame, int(qMax<qint64>(1, ms - t.elapsed()))))
                return false;
            QList<FrameRecord> records;
            QString error;
            EXPECT_TRUE(decoder.decodeFrameBuffer(frame.bytes(), &records, &error)) << error.toStdString();
            if (first && first->isEmpty())
                *first = records;
            if (firstBytes && firstBytes->isEmpty())
                *firstBytes = frame.bytes();
            screen.ack();
            if (done())
                return true;
        }
        return false;
    }

    std::unique_ptr<ScreenClient> openCodec(quint32 codec)
    {
        ScreenSettings settings;
        settings.codecType = codec;
        return openScreen(settings);
    }

    const QSize fSize{RealWidth, RealHeight};

    std::pair<qint64, QString> oneWorker()
    {
        std::vector<std::pair<qint64, QString>> workers;
        waitFor([&] { return (workers = liveWorkers()).size() == 1; }, FrameWaitMs);
        return workers.size() == 1 ? workers.front() : std::pair<qint64, QString>{};
    }
};

TEST_F(RealScreen, FirstVp8FrameIsAKeyFrameOfTheWholeScreenThenAPaintedWindowArrives)
{
    X11Client x(display());
    ASSERT_TRUE(x.paintPattern(fSize));
    ScreenOpening opening;
    ScreenSettings settings;
    auto screen = openScreen(settings, wire::BuildNumber, &opening);
    ASSERT_TRUE(screen);
    EXPECT_EQ(opening.firstWords.toHex(), QByteArray("0000000100000000"));
    ScreenSettings host;
    host.pixelFormat = 0;
    host.codecType = 0;
    host.screenWidth = RealWidth;
    host.screenHeight = RealHeight;
    EXPECT_EQ(opening.hostRecord, host.toXml());
    EXPECT_EQ(opening.hostLength, wire::int64LE(opening.hostRecord.size()));

    FrameDecoder decoder;
    QList<FrameRecord> first;
    ASSERT_TRUE(decodeUntil(*screen, decoder, [] { return true; }, FrameWaitMs * 2, &first));
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(first[0].vp8);
    EXPECT_TRUE(first[0].keyFrame);
    EXPECT_EQ(first[0].pictureRect, QRect(QPoint(0, 0), fSize));
    EXPECT_EQ(decoder.screen().size(), fSize);
    EXPECT_GE(psnrRgb(decoder.screen(), x.picture(fSize)), MinPsnr);

    // The window arrives as a change the capture sees, however long a loaded
    // machine takes to bring it: no time of the product's is at stake.
    const QRect red(300, 200, 160, 120);
    X11Client painter(display());
    QElapsedTimer t;
    ASSERT_TRUE(painter.showWindow(red, 0xFF0000));
    t.start();
    const auto redThere = [&] {
        return isRed(decoder.screen().pixel(red.center())) && isRed(decoder.screen().pixel(red.topLeft() + QPoint(8, 8)))
            && !isRed(decoder.screen().pixel(red.bottomRight() + QPoint(12, 12)));
    };
    EXPECT_TRUE(decodeUntil(*screen, decoder, redThere, FrameWaitMs * 2)) << "after " << t.elapsed() << " ms";
}

TEST_F(RealScreen, BitmapsWithZstdGiveTheExactPicture)
{
    X11Client x(display());
    ASSERT_TRUE(x.paintPattern(fSize));
    auto screen = openCodec(0);
    ASSERT_TRUE(screen);
    FrameDecoder decoder;
    QList<FrameRecord> first;
    QByteArray firstBytes;
    const auto exact = [&] { return decoder.screen() == x.picture(fSize); };
    EXPECT_TRUE(decodeUntil(*screen, decoder, exact, FrameWaitMs * 2, &first, &firstBytes));
    ASSERT_FALSE(first.isEmpty());
    EXPECT_FALSE(first[0].vp8);
    EXPECT_EQ(firstBytes.mid(FrameDecoder::HeaderSize, 4).toHex(), QByteArray("28b52ffd")) << "bodies are zstd frames";
    QRegion covered;
    for (const FrameRecord &r : first)
        covered += r.rect;
    EXPECT_TRUE(covered.contains(QRect(QPoint(0, 0), fSize)));
}

TEST_F(RealScreen, KilledWorkerIsReplacedAndTheNewOneSendsTheWholeScreen)
{
    X11Client x(display());
    ASSERT_TRUE(x.paintPattern(fSize));
    auto screen = openCodec(1);
    ASSERT_TRUE(screen);
    FrameDecoder decoder;
    ASSERT_TRUE(decodeUntil(*screen, decoder, [] { return true; }, FrameWaitMs * 2));
    const auto old = oneWorker();
    ASSERT_NE(old.first, 0);
    fEnv.applyToThisProcess();
    const QString oldSocket = TLocalEndpoint::path(QStringLiteral("kolvo_ipc_") + old.second);
    ASSERT_TRUE(QFile::exists(oldSocket));

    ASSERT_EQ(::kill(pid_t(old.first), SIGKILL), 0);
    QElapsedTimer t;
    t.start();
    ScreenPacket p;
    // Only "no frame" until the new worker's first frame.
    while (t.elapsed() < NewWorkerMs) {
        ASSERT_TRUE(screen->readPacket(p, NewWorkerMs)) << "channel ended";
        if (p.code != screen::NoFrame)
            break;
    }
    ASSERT_EQ(p.code, screen::FrameFollows);
    ASSERT_TRUE(screen->readPacket(p, FrameWaitMs));
    ASSERT_EQ(p.code, screen::FrameData);
    QList<FrameRecord> records;
    FrameDecoder fresh;
    ASSERT_TRUE(fresh.decodeFrameBuffer(p.body, &records));
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records[0].keyFrame);
    EXPECT_EQ(records[0].pictureRect, QRect(QPoint(0, 0), fSize));
    EXPECT_GE(psnrRgb(fresh.screen(), x.picture(fSize)), MinPsnr);

    const auto now = oneWorker();
    EXPECT_NE(now.first, old.first);
    EXPECT_NE(now.second, old.second);
    EXPECT_FALSE(QFile::exists(oldSocket));
    const CommandResult echo = fViewer->command(screen->session(), 1, {QStringLiteral("still here")});
    EXPECT_TRUE(echo.done) << echo.error.toStdString();
}

TEST_F(RealScreen, StopAndLogOffEachEndTheChannelAndItsWorker)
{
    struct Case
    {
        const char *name;
        std::function<bool(ScreenClient &)> end;
    };
    const Case cases[] = {
        {"code 5", [](ScreenClient &s) { return s.stop(); }},
        {"log-off", [this](ScreenClient &s) { return fViewer->logOff(s.session()); }},
    };
    for (const Case &c : cases) {
        auto screen = openCodec(1);
        ASSERT_TRUE(screen) << c.name;
        const auto worker = oneWorker();
        ASSERT_NE(worker.first, 0) << c.name;
        ASSERT_TRUE(c.end(*screen)) << c.name;
        EXPECT_TRUE(screen->waitClosed(FrameWaitMs)) << c.name;
        EXPECT_TRUE(waitFor([&] { return !kolvo::test::processAlive(worker.first); }, 5000)) << c.name;
    }
}

TEST_F(RealScreen, StoppedServiceLeavesNoWorker)
{
    auto screen = openCodec(1);
    ASSERT_TRUE(screen);
    ASSERT_NE(oneWorker().first, 0);
    fService.terminate();
    ASSERT_TRUE(fService.waitForExit(15000));
    EXPECT_EQ(fService.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return !anyWorkerAlive(); }, 3000));
}

TEST_F(RealScreen, WorkerOfAKilledServiceQuitsByItself)
{
    auto screen = openCodec(1);
    ASSERT_TRUE(screen);
    const auto worker = oneWorker();
    ASSERT_NE(worker.first, 0);
    fService.kill();
    ASSERT_TRUE(fService.waitForExit(5000));
    EXPECT_TRUE(waitFor([&] { return !kolvo::test::processAlive(worker.first); }, WatchQuitMs));
}

// The worker's encoding time counts in the span it measures, never in the
// wait, and the relay waits at most a second for an acknowledgement before
// it takes the next frame: however late a Viewer acknowledges, a frame's
// wait stays below a second. A screen the painter's window fills keeps the
// encoding a small part of that second even on a slow or loaded machine,
// so the load the level follows is the Viewer's lateness.
class RealSmallScreen : public RealScreen
{
protected:
    static constexpr int SmallWidth = 320;
    static constexpr int SmallHeight = 240;
    void SetUp() override { startRealScreenService(SmallWidth, SmallHeight); }
};

TEST_F(RealSmallScreen, LateAcknowledgementsOnAChangingScreenMoveToLevelThree)
{
    // A corner that changes about 30 times a second.
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        X11Client p(display());
        if (!p.showWindow(QRect(0, 0, 320, 240), 0x202020))
            return;
        for (unsigned i = 0; !stop; ++i) {
            p.fill(QRect(int(i * 13 % 280), int(i * 7 % 200), 40, 40), (i * 0x3F1D27u) & 0xFFFFFFu);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    auto stopPainter = qScopeGuard([&] {
        stop = true;
        painter.join();
    });
    auto screen = openCodec(1);
    ASSERT_TRUE(screen);
    FrameDecoder decoder;
    bool levelThree = false;
    // The levels of the VP8 records as they changed, for a failure's message.
    QList<qint32> levels;
    QElapsedTimer t;
    t.start();
    // Acknowledging later than the relay waits keeps every measure mostly
    // waiting.
    while (!levelThree && t.elapsed() < 90000) {
        ScreenFrame frame;
        ASSERT_TRUE(screen->readFrame(frame, FrameWaitMs));
        QList<FrameRecord> records;
        ASSERT_TRUE(decoder.decodeFrameBuffer(frame.bytes(), &records));
        for (const FrameRecord &r : records) {
            if (r.vp8 && (levels.isEmpty() || levels.last() != r.quality))
                levels.append(r.quality);
            levelThree = levelThree || (r.vp8 && r.keyFrame && r.quality == 3);
        }
        QThread::msleep(1500);
        screen->ack();
    }
    QStringList seen;
    for (qint32 level : levels)
        seen << QString::number(level);
    EXPECT_TRUE(levelThree) << "levels seen: " << seen.join(QStringLiteral(", ")).toStdString();
}

TEST_F(RealScreen, PausedViewerCostsNoNewInputChannel)
{
    auto screen = openCodec(1);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(waitFor([&] { return inputChannelsOpened() == 1; }, FrameWaitMs)) << serviceStderr().toStdString();
    // Neither reads nor writes for 10 s.
    QThread::msleep(10000);
    ScreenPacket p;
    EXPECT_TRUE(screen->readPacket(p, FrameWaitMs));
    EXPECT_EQ(inputChannelsOpened(), 1);
}
