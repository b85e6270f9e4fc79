// The worker's small parts on their own: adaptive quality on an injected
// clock, the input thread's framing and settings records, and the
// control-session table.

#include "screen/control_session.h"
#include "screen/screen_capture.h"
#include "screen/screen_event.h"
#include "screen/video_qos.h"

#include "test_env.h"
#include "worker_peer.h"

#include <QMutex>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kolvo::test::waitFor;

namespace {

constexpr int kWaitMs = 5000;

// A clock the test moves by hand.
struct FakeClock
{
    // Starts at 1000 ms. The function captures this, so the clock must outlive every TVideoQoS
    // given it; each test declares it first.
    int64_t now = 1000;
    TVideoQoS::Clock fn()
    {
        return [this] { return now; };
    }
};

// One measure of 1000 ms in which the frames waited `waited` ms in all.
void measure(TVideoQoS &qos, FakeClock &clock, int64_t waited)
{
    qos.startFrame();
    clock.now += waited;
    qos.endFrame();
    clock.now += 1000 - waited;
    // This start, exactly 1000 ms after the first, closes the measure with a load of waited/10 per
    // cent: 800 ms waited gives 80.
    qos.startFrame();
    qos.endFrame();
    // The next call's first start then lies 1 ms after this close; the history test finds each
    // measure starting at that first start.
    clock.now += 1;
}

QByteArray record(int32_t type, int32_t a, uint32_t x, uint32_t y, int32_t flags)
{
    return kolvo::test::WorkerPeer::inputRecord(type, a, x, y, flags);
}

// A capture thread that only runs.
class IdleCapture : public TScreenCapture
{
public:
    // Stops the thread before the object goes; run returns only once interruption is requested.
    ~IdleCapture() override { stopCapture(); }

protected:
    void run() override
    {
        while (!isInterruptionRequested())
            msleep(5);
    }
};

// Logs what reaches the injector's side of the input thread.
class RecordingEvent : public TScreenEvent
{
public:
    using TScreenEvent::TScreenEvent;
    // Ends the thread before fLog and fLogLock are destroyed, so processInput cannot add to them
    // after.
    ~RecordingEvent() override { stopAndWait(); }

    // Returns a copy taken under the lock, since the event thread may add lines while the test
    // reads.
    std::vector<std::string> log()
    {
        QMutexLocker lock(&fLogLock);
        return fLog;
    }
    // Set before start; when true, every mouse record releases the capture's signal.
    bool wakeCaptureOnMouse = false;

protected:
    // The init and uninit lines bracket the input lines, so the tests can check the thread's order
    // of work.
    bool initContext() override
    {
        add("init");
        return true;
    }
    bool unInitContext() override
    {
        add("uninit");
        return true;
    }
    void processInput(TMyInputEvent &e) override
    {
        add("input " + std::to_string(e.type) + " " + std::to_string(e.a) + " " + std::to_string(e.x) + " "
            + std::to_string(e.y) + " " + std::to_string(e.flags));
        if (wakeCaptureOnMouse && e.type == TMyInputEvent::TypeMouse)
            releaseCaptureSignal();
    }

private:
    void add(const std::string &line)
    {
        QMutexLocker lock(&fLogLock);
        fLog.push_back(line);
    }
    QMutex fLogLock;
    std::vector<std::string> fLog;
};

struct EventFixture
{
    // The capture is started before the input thread is made; the destructor ends the input thread
    // before it stops the capture the thread refers to.
    EventFixture(bool vpxAllowed)
    {
        capture->fVpxAllowed = vpxAllowed;
        capture->start();
        event = std::make_unique<RecordingEvent>(version, capture, dataQueue, msgQueue);
    }
    ~EventFixture()
    {
        event.reset();
        capture->stopCapture();
    }
    TVersion version;
    std::shared_ptr<IdleCapture> capture = std::make_shared<IdleCapture>();
    TMsgManager<TMyMessage> dataQueue;
    TMsgManager<TMyMessage> msgQueue;
    std::unique_ptr<RecordingEvent> event;
};

} // namespace

TEST(VideoQoS, LoadIsTheShareOfTheMeasureSpentWaiting)
{
    FakeClock clock;
    TVideoQoS qos(clock.fn());
    qos.startFrame();
    clock.now += 500;
    qos.endFrame();
    qos.startFrame();
    clock.now += 300;
    qos.endFrame();
    EXPECT_TRUE(qos.history().empty());
    clock.now += 200;
    qos.startFrame();
    qos.endFrame();
    ASSERT_EQ(qos.history().size(), 1u);
    // Two frames waited 500 + 300 ms of a 1000 ms measure: load 80. The measure only closes at the
    // start 1000 ms after the first.
    EXPECT_EQ(qos.history()[0].load, 80);
    EXPECT_EQ(qos.history()[0].end - qos.history()[0].start, 1000);
}

TEST(VideoQoS, EndBeforeAnyStartDoesNothing)
{
    FakeClock clock;
    TVideoQoS qos(clock.fn());
    clock.now += 5000;
    qos.endFrame();
    qos.addCurrentMeasure();
    EXPECT_TRUE(qos.history().empty());
    // With nothing measured the level stays at its starting value of 2.
    EXPECT_EQ(qos.qualityLevel(), 2);
}

TEST(VideoQoS, LevelsMoveByLoadAndHoldOff)
{
    struct Step
    {
        int64_t waited; // per measure
        int count;      // measures in a row
        int64_t level;  // level afterwards
        int32_t holdOff;
    };
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
    };
    // Heavy load goes straight from 2 to 3 and holds 35 measures, counting down one per measure
    // (35 - 34 = 1); after the hold a light measure brings it to 2 with a hold of 10. Light load
    // goes to 1 holding 5, and heavy load after the hold moves it to 2, not 3.
    const std::vector<Case> cases = {
        {"heavy load goes to 3 at once and holds 35", {{800, 1, 3, 35}, {800, 34, 3, 1}, {0, 2, 2, 10}}},
        {"light load goes to 1 and holds 5", {{100, 1, 1, 5}, {800, 4, 1, 1}, {800, 1, 2, 10}}},
        {"middle load stays at 2", {{500, 12, 2, 0}}},
        {"level 3 stays while the load is high", {{900, 36, 3, 0}, {900, 5, 3, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        TVideoQoS qos(clock.fn());
        int n = 0;
        for (const Step &s : c.steps) {
            for (int i = 0; i < s.count; ++i)
                measure(qos, clock, s.waited);
            n += s.count;
            EXPECT_EQ(qos.qualityLevel(), s.level) << "after measure " << n;
            EXPECT_EQ(qos.holdOff(), s.holdOff) << "after measure " << n;
        }
    }
}

TEST(VideoQoS, EmptyHistoryMovesTwoToOne)
{
    TVideoQoS qos([] { return int64_t(1000); });
    // An empty history is treated like light load: 2 to 1 with a hold of 5.
    qos.calcQuality();
    EXPECT_EQ(qos.qualityLevel(), 1);
    EXPECT_EQ(qos.holdOff(), 5);
}

TEST(VideoQoS, HistoryIsCutToItsLastFifty)
{
    FakeClock clock;
    TVideoQoS qos(clock.fn());
    for (int i = 0; i < 150; ++i)
        measure(qos, clock, 500);
    // Up to 150 measures are kept whole; the 151st cuts the history to the newest 50, ending with
    // the measure just added.
    EXPECT_EQ(qos.history().size(), 150u);
    const int64_t start151 = clock.now;
    measure(qos, clock, 500);
    ASSERT_EQ(qos.history().size(), 50u);
    EXPECT_EQ(qos.history().back().start, start151);
}

TEST(ScreenEvent, RecordsAreFramedByTwentyBytesWithZeroFill)
{
    EventFixture f(false);
    f.event->start();
    // 30 bytes: one record and a second one of 10 bytes, completed with
    // zeros; then a packet of its own, which starts on a record bound.
    const QByteArray packet = record(1, 7, 100, 200, 2) + record(2, 65, 0, 0, 0).left(10);
    ASSERT_TRUE(f.event->appendInput(packet));
    ASSERT_TRUE(f.event->appendInput(record(6, 0, 0, 0, 120)));
    // Records of types 16 and -1 produce no log line, while the type-13 record after them does, so
    // the framing went on past them.
    ASSERT_TRUE(f.event->appendInput(record(16, 0, 0, 0, 0) + record(-1, 0, 0, 0, 0) + record(13, 66, 0, 0, 4)));
    // Five lines are init and the four logged records; waiting for them before stopping keeps the
    // uninit line last.
    ASSERT_TRUE(waitFor([&] { return f.event->log().size() >= 5; }, kWaitMs));
    f.event->stopAndWait();
    const std::vector<std::string> expected = {
        "init", "input 1 7 100 200 2", "input 2 65 0 0 0", "input 6 0 0 0 120", "input 13 66 0 0 4", "uninit",
    };
    EXPECT_EQ(f.event->log(), expected);
}

TEST(ScreenEvent, SettingsRecordsChangeTheCapture)
{
    struct Case
    {
        const char *name;
        bool vpxAllowed;
        QByteArray records;
        uint8_t pixelFormat;
        uint32_t codec;
        uint32_t quality;
        bool announced;
    };
    // Type 3 sets the pixel depth from flags: 15 becomes 16, and 280 (256 + 24) keeps its low
    // byte, 24. Type 15 takes a as the quality and flags as the codec; codec 1 without permission
    // falls back to 0, and codec 7 changes nothing and announces nothing.
    const std::vector<Case> cases = {
        {"depth 15 is kept as 16", false, record(3, 0, 0, 0, 15), 16, 0, 0, false},
        {"depth keeps its low byte", false, record(3, 0, 0, 0, 280), 24, 0, 0, false},
        {"vp8 without permission", false, record(15, 2, 0, 0, 1), 0, 0, 2, true},
        {"vp8 with permission", true, record(15, 3, 0, 0, 1), 0, 1, 3, true},
        {"bitmaps", true, record(15, 1, 0, 0, 0), 0, 0, 1, true},
        {"unknown codec is ignored", true, record(15, 1, 0, 0, 7), 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EventFixture f(c.vpxAllowed);
        f.event->start();
        // The trailing type-1 record gives the log its second line, so once two lines appear the
        // settings record before it has been handled.
        ASSERT_TRUE(f.event->appendInput(c.records + record(1, 0, 0, 0, 0)));
        ASSERT_TRUE(waitFor([&] { return f.event->log().size() >= 2; }, kWaitMs));
        const TScreenCapture::Settings s = f.capture->settings();
        EXPECT_EQ(s.pixelFormat, c.pixelFormat);
        EXPECT_EQ(s.codecType, c.codec);
        EXPECT_EQ(s.codecQuality, c.quality);
        EXPECT_EQ(f.capture->fConfigChanged.load(), c.announced);
    }
}

TEST(ScreenEvent, EmptiesTheReceiveQueuesAndWakesTheCapture)
{
    EventFixture f(false);
    f.event->wakeCaptureOnMouse = true;
    f.dataQueue.receiveMessageAdd(new TMyMessage);
    f.msgQueue.receiveMessageAdd(new TMyMessage);
    // Drains the capture signal so that the mouse record's release is the only thing that can make
    // it 1.
    f.capture->fCaptureSignal.acquire(f.capture->fCaptureSignal.available());
    f.event->start();
    EXPECT_TRUE(waitFor([&] { return f.dataQueue.receiveCount() == 0 && f.msgQueue.receiveCount() == 0; }, kWaitMs));
    ASSERT_TRUE(f.event->appendInput(record(1, 0, 5, 5, 1)));
    EXPECT_TRUE(waitFor([&] { return f.capture->fCaptureSignal.available() == 1; }, kWaitMs));
}

TEST(ScreenEvent, EndsWithTheCaptureAndBoundsPendingInput)
{
    EventFixture f(false);
    // Not started: nothing takes the input.
    const QByteArray big(TScreenEvent::MaxPendingInput / 20 * 20, 'x');
    EXPECT_TRUE(f.event->appendInput(big));
    // A further 40 bytes would pass the bound and are refused whole: the pending count stays at
    // big.size().
    EXPECT_FALSE(f.event->appendInput(QByteArray(40, 'y')));
    EXPECT_EQ(f.event->pendingInput(), big.size());
    f.event->start();
    EXPECT_TRUE(waitFor([&] { return f.event->pendingInput() == 0; }, kWaitMs));
    // Stopping the capture is enough to end the input thread, which logs uninit last.
    f.capture->stopCapture();
    EXPECT_TRUE(f.event->wait(kWaitMs));
    EXPECT_EQ(f.event->log().back(), "uninit");
}

TEST(ControlSessions, TableByIdAndTakeOvers)
{
    TControlSessionManager table;
    const auto a = table.createControlSession(7);
    // Creating an existing id returns the same session; deleting succeeds once and then reports
    // false.
    EXPECT_EQ(table.createControlSession(7), a);
    EXPECT_EQ(table.getControlSession(8), nullptr);
    EXPECT_TRUE(table.deleteControlSession(7));
    EXPECT_FALSE(table.deleteControlSession(7));
    EXPECT_EQ(table.getControlSession(7), nullptr);

    // A second screen channel stops the first one's input thread and
    // capture; the first one's end then leaves the successor alone.
    auto first = std::make_shared<IdleCapture>();
    auto session = table.attachCapture(9, first, QByteArray());
    auto event = std::make_shared<RecordingEvent>(session->fVersion, first, session->fDataQueue, session->fMsgQueue);
    ASSERT_TRUE(table.attachEvent(session, first.get(), event));
    EXPECT_TRUE(event->isRunning());
    auto second = std::make_shared<IdleCapture>();
    // Attaching a second capture to id 9 returns the same session, stops the old capture and its
    // input thread, and runs the new one.
    EXPECT_EQ(table.attachCapture(9, second, QByteArray()), session);
    EXPECT_FALSE(first->isRunning());
    EXPECT_FALSE(event->isRunning());
    EXPECT_EQ(event->log().back(), "uninit");
    EXPECT_TRUE(second->isRunning());
    // The old capture's detach is refused and leaves the session open for its successor.
    EXPECT_FALSE(table.detachCapture(session, first.get()));
    EXPECT_EQ(table.getControlSession(9), session);
    EXPECT_FALSE(session->fClosing);
    // An input thread made for the old capture is refused.
    auto stale = std::make_shared<RecordingEvent>(session->fVersion, first, session->fDataQueue, session->fMsgQueue);
    EXPECT_FALSE(table.attachEvent(session, first.get(), stale));
    EXPECT_FALSE(stale->isRunning());

    // A second input thread stops the first.
    auto in1 = std::make_shared<RecordingEvent>(session->fVersion, second, session->fDataQueue, session->fMsgQueue);
    auto in2 = std::make_shared<RecordingEvent>(session->fVersion, second, session->fDataQueue, session->fMsgQueue);
    ASSERT_TRUE(table.attachEvent(session, second.get(), in1));
    // Both attach; the later input thread replaces the earlier one, which is stopped.
    ASSERT_TRUE(table.attachEvent(session, second.get(), in2));
    EXPECT_FALSE(in1->isRunning());
    EXPECT_TRUE(in2->isRunning());

    // Detaching the current capture closes the session: its input thread stops, the table empties,
    // and later attaches to it are refused.
    EXPECT_TRUE(table.detachCapture(session, second.get()));
    EXPECT_TRUE(session->fClosing);
    EXPECT_FALSE(in2->isRunning());
    EXPECT_EQ(table.count(), 0);
    EXPECT_FALSE(table.attachEvent(session, second.get(), in1));
    second->stopCapture();
}
