// The X11 display stream against a private Xvfb: changed rectangles from
// XDamage, pixels through shared memory and plain image requests, pacing,
// clean release, and a display that goes away.

#include <gtest/gtest.h>

#include "frame_recorder.h"
#include "test_env.h"
#include "x11_client.h"
#include "xvfb_server.h"

#include "platform/x11_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kolvo::platform;
using kolvo::test::FrameRecorder;
using kolvo::test::ReceivedFrame;
using kolvo::test::X11Client;
using kolvo::test::XvfbServer;

namespace {

// The Xvfb screen size that the bounds and whole-screen frames are checked against.
constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;
// Upper bound for each wait on the recorder, in milliseconds.
constexpr int kWaitMs = 5000;

// Shared-memory segments this process created that still exist, with their
// permission bits.
std::vector<int> ownSharedMemoryModes()
{
    // Each data line of /proc/sysvipc/shm begins with key, shmid, perms, size and cpid. perms is
    // read in octal, so "600" becomes 0600, and only the permission bits are kept. A segment
    // counts when its creator pid is this process.
    std::vector<int> modes;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, size = 0, cpid = 0;
        int perms = 0;
        fields >> key >> id >> std::oct >> perms >> std::dec >> size >> cpid;
        if (cpid == ::getpid())
            modes.push_back(perms & 0777);
    }
    return modes;
}

// Each stream test runs twice, once with shared memory allowed and once without.
struct Transport
{
    const char *name;
    bool sharedMemory;
};

void PrintTo(const Transport &t, std::ostream *os)
{
    *os << t.name;
}

class X11StreamTest : public ::testing::TestWithParam<Transport>
{
protected:
    // The backend is built per case from the transport parameter, and each test makes its own
    // streams from it.
    void SetUp() override
    {
        if (!fServer.start(kScreenWidth, kScreenHeight))
            GTEST_SKIP() << "Xvfb is not available";
        X11Options options;
        options.displayName = fServer.displayName();
        options.allowSharedMemory = GetParam().sharedMemory;
        fBackend = std::make_shared<X11Backend>(options);
    }

    XvfbServer fServer;
    std::shared_ptr<X11Backend> fBackend;
    FrameRecorder fRecorder;
};

// The first frame must be Complete and carry a surface the size of the screen. It must list
// exactly one changed rectangle covering the whole screen, and every changed pixel must be opaque.
TEST_P(X11StreamTest, FirstFrameIsTheWholeOpaqueScreen)
{
    EXPECT_EQ(fBackend->mainDisplayBounds(), QRect(0, 0, kScreenWidth, kScreenHeight));
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    fRecorder.watch(QRect(0, 0, kScreenWidth, kScreenHeight));
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    stream->stop();
    const ReceivedFrame first = fRecorder.frames().front();
    EXPECT_EQ(first.status, FrameStatus::Complete);
    ASSERT_TRUE(first.hasSurface);
    EXPECT_EQ(first.surfaceRect, QRect(0, 0, kScreenWidth, kScreenHeight));
    ASSERT_EQ(first.changed.size(), 1u);
    EXPECT_EQ(first.changed[0], QRect(0, 0, kScreenWidth, kScreenHeight));
    EXPECT_TRUE(fRecorder.everyChangedPixelOpaque());
}

// The recorder is reset after the first whole-screen frame, so later checks see only the window's
// changes. The window's colour 0x3366CC must arrive as 0xFF3366CC, with a full alpha byte.
TEST_P(X11StreamTest, MappedAndPaintedWindowArrivesWithItsPixels)
{
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    fRecorder.reset();

    X11Client client(fServer.displayName());
    ASSERT_NE(client.display(), nullptr);
    const QRect window(100, 50, 120, 80);
    fRecorder.watch(window);
    ASSERT_TRUE(client.showWindow(window, 0x3366CC));
    EXPECT_TRUE(fRecorder.waitForChange(window, kWaitMs));
    EXPECT_TRUE(fRecorder.waitForPixels(0xFF3366CC, kWaitMs));

    // A paint inside the window: its rectangle comes, and only nearby ones.
    fRecorder.reset();
    const QRect paint(140, 70, 10, 7);
    fRecorder.watch(paint);
    // fill takes window coordinates: 140,70 minus the window origin 100,50 gives 40,20.
    client.fill(paint.translated(-window.topLeft()), 0xFEDCBA);
    EXPECT_TRUE(fRecorder.waitForChange(paint, kWaitMs));
    EXPECT_TRUE(fRecorder.waitForPixels(0xFFFEDCBA, kWaitMs));
    // Every changed rectangle after the reset must lie within the window.
    for (const ReceivedFrame &frame : fRecorder.frames()) {
        for (const QRect &r : frame.changed)
            EXPECT_TRUE(window.contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    }
    EXPECT_TRUE(fRecorder.everyChangedPixelOpaque());
    stream->stop();
}

// 150 fills of 2x2 squares along the top, 0.5 ms apart, keep the screen busy for at least 75 ms.
// Successive handler calls must be at least kMinFrameIntervalMs - 1 ms apart, which allows one
// millisecond of timing slack.
TEST_P(X11StreamTest, BusyScreenIsDeliveredAtMostEveryTenMilliseconds)
{
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    X11Client client(fServer.displayName());
    ASSERT_TRUE(client.showWindow(QRect(0, 0, 300, 20), 0));
    fRecorder.reset();
    for (int i = 0; i < 150; ++i) {
        client.fill(QRect(i * 2, 0, 2, 2), 0xFFFFFF);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // The last square sits at x 298, inside the 300-wide strip waited for.
    ASSERT_TRUE(fRecorder.waitForChange(QRect(0, 0, 300, 2), kWaitMs));
    stream->stop();
    const auto frames = fRecorder.frames();
    ASSERT_GE(frames.size(), 2u);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(frames[i].at - frames[i - 1].at);
        EXPECT_GE(gap.count(), (kMinFrameIntervalMs - 1) * 1000) << "between calls " << i - 1 << " and " << i;
    }
}

// There are five rounds of start and stop. While a stream runs, any segment of this process must
// have mode 0600, and with shared memory at least one must exist. After stop, none may remain.
TEST_P(X11StreamTest, StreamsLeaveNoSharedMemoryBehind)
{
    X11Client client(fServer.displayName());
    ASSERT_TRUE(client.showWindow(QRect(0, 0, 50, 50), 0x00FF00));
    for (int round = 0; round < 5; ++round) {
        FrameRecorder recorder;
        auto stream = fBackend->createDisplayStream(recorder.handler());
        ASSERT_TRUE(stream->start());
        ASSERT_TRUE(recorder.waitForFrames(1, kWaitMs));
        client.fill(QRect(round, round, 5, 5), 0x0000FF);
        ASSERT_TRUE(recorder.waitForChange(QRect(round, round, 5, 5), kWaitMs));
        for (int mode : ownSharedMemoryModes())
            EXPECT_EQ(mode, 0600);
        if (GetParam().sharedMemory) {
            EXPECT_FALSE(ownSharedMemoryModes().empty());
        }
        stream->stop();
        EXPECT_TRUE(ownSharedMemoryModes().empty()) << "round " << round;
    }
}

// A painter thread keeps damaging a window on its own connection while streams are started and
// stopped ten times, stopping after 5, 8, 11 ms and so on. stopped is set only after stop()
// returns, and the handler checks it before and after a 1 ms sleep. So a call begun before stop()
// but still running after it returns counts as late, as does one begun later.
TEST_P(X11StreamTest, NoHandlerCallAfterStopWhilePaintsKeepComing)
{
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        X11Client client(fServer.displayName());
        if (!client.showWindow(QRect(0, 0, 200, 200), 0))
            return;
        int i = 0;
        while (painting) {
            client.fill(QRect((i * 7) % 190, (i * 3) % 190, 10, 10), static_cast<unsigned long>(i) * 0x010101);
            ++i;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::atomic<int> lateCalls{0};
    for (int round = 0; round < 10; ++round) {
        std::atomic<bool> stopped{false};
        auto stream = fBackend->createDisplayStream([&](FrameStatus, const DisplaySurface *, const std::vector<QRect> &) {
            if (stopped)
                ++lateCalls;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (stopped)
                ++lateCalls;
        });
        ASSERT_TRUE(stream->start());
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
        stream->stop();
        stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    painting = false;
    painter.join();
    EXPECT_EQ(lateCalls.load(), 0);
    // The stop()s under constant painting must also leave no segment of this process behind.
    EXPECT_TRUE(ownSharedMemoryModes().empty());
}

// The server is killed while a stream and an injector are live. The stream must report Stopped,
// stop running on its own, deliver its last frame without a surface and leave no shared memory.
TEST_P(X11StreamTest, DisplayGoingAwayEndsTheStreamWithStopped)
{
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    auto injector = fBackend->createInputInjector();
    injector->postMouse(MouseEventType::Moved, QPoint(3, 3), MouseButton::Left, 1, 0);

    fServer.kill(true, true);
    ASSERT_TRUE(fRecorder.waitForStatus(FrameStatus::Stopped, kWaitMs));
    ASSERT_TRUE(kolvo::test::waitFor([&] { return !stream->isRunning(); }, kWaitMs));
    stream->stop();
    EXPECT_FALSE(fRecorder.frames().back().hasSurface);
    EXPECT_TRUE(ownSharedMemoryModes().empty());

    // Everything else keeps working, as no-ops on the lost connections. (A
    // parallel test's server may take the freed display number at once, so
    // fresh connections are not asserted to fail.)
    injector->postMouse(MouseEventType::LeftDown, QPoint(3, 3), MouseButton::Left, 1, 0);
    injector->postKey(0, true, 0);
    injector->postText(u'x', true);
    injector->postWheel(2);
    EXPECT_FALSE(injector->isButtonDown(MouseButton::Left));
    injector.reset();
    (void)fBackend->mainDisplayBounds();
    (void)fBackend->isPermitted(Permission::ScreenCapture);
    // A stream made after the loss is started and stopped, and its results are not checked.
    auto late = fBackend->createDisplayStream([](FrameStatus, const DisplaySurface *, const std::vector<QRect> &) {});
    late->start();
    late->stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, X11StreamTest,
                         ::testing::Values(Transport{"SharedMemory", true}, Transport{"PlainImages", false}),
                         [](const ::testing::TestParamInfo<Transport> &info) { return std::string(info.param.name); });

} // namespace
