// The platform layer's stream and injector contracts, driven through the
// fake back end (no display needed).

#include "frame_recorder.h"
#include "test_env.h"

#include "platform/fake_backend.h"
#include "platform/platform_backend.h"
#include "platform/x11_backend.h"
#include "screen/obj_c_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace kolvo::platform;
using kolvo::test::FrameRecorder;
using kolvo::test::ReceivedFrame;

namespace {

// Upper bound, in milliseconds, for each wait on the recorder or a condition.
constexpr int kWaitMs = 5000;

// Each test gets a fresh 320×200 fake screen and an empty recorder.
class FakeStreamTest : public ::testing::Test
{
protected:
    std::shared_ptr<FakeBackend> fBackend = std::make_shared<FakeBackend>(320, 200);
    FrameRecorder fRecorder;
};

TEST_F(FakeStreamTest, StartDeliversTheWholeScreenFirst)
{
    fBackend->screen()->fill(QRect(10, 10, 4, 4), 0x123456);
    // Watching the painted square lets waitForPixels check its colour later.
    fRecorder.watch(QRect(10, 10, 4, 4));
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    EXPECT_TRUE(stream->isRunning());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    const ReceivedFrame first = fRecorder.frames().front();
    EXPECT_EQ(first.status, FrameStatus::Complete);
    ASSERT_TRUE(first.hasSurface);
    EXPECT_EQ(first.surfaceRect, QRect(0, 0, 320, 200));
    ASSERT_EQ(first.changed.size(), 1u);
    EXPECT_EQ(first.changed[0], QRect(0, 0, 320, 200));
    // The fill gives 0x123456 and the pixels come back with full alpha as 0xFF123456.
    EXPECT_TRUE(fRecorder.waitForPixels(0xFF123456, kWaitMs));
    stream->stop();
    EXPECT_FALSE(stream->isRunning());
    // stop() must release the stream on the fake screen before it returns.
    EXPECT_EQ(fBackend->screen()->openStreams(), 0);
}

TEST_F(FakeStreamTest, PaintArrivesAsChangedRectangleWithItsPixels)
{
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    // Drops the whole-screen first frame, so the waits below see only the paint.
    fRecorder.reset();
    // 300+40 passes the width of 320 and 190+40 passes the height of 200, so only 300,190 at 20×10
    // remains on screen.
    const QRect area(300, 190, 40, 40); // runs off the screen: clipped
    fRecorder.watch(QRect(300, 190, 20, 10));
    fBackend->screen()->fill(area, 0xAB00CD);
    ASSERT_TRUE(fRecorder.waitForChange(QRect(300, 190, 20, 10), kWaitMs));
    EXPECT_TRUE(fRecorder.waitForPixels(0xFFAB00CD, kWaitMs));
    for (const ReceivedFrame &frame : fRecorder.frames()) {
        for (const QRect &r : frame.changed)
            EXPECT_TRUE(QRect(0, 0, 320, 200).contains(r));
    }
}

// Many small changes must be merged into fewer calls, spaced at least the minimum interval apart,
// with none of the changes lost.
TEST_F(FakeStreamTest, CallsComeAtMostEveryTenMillisecondsAndLoseNothing)
{
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    fRecorder.reset();
    // 200 changes within roughly 100 ms.
    for (int i = 0; i < 200; ++i) {
        fBackend->screen()->fill(QRect(i, 0, 1, 1), 0xFFFFFF);
        if (i % 4 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(fRecorder.waitForChange(QRect(0, 0, 200, 1), kWaitMs));
    const auto frames = fRecorder.frames();
    // Fewer than 50 calls shows that changes were merged instead of reported one by one.
    EXPECT_LT(frames.size(), 200u / 4u);
    // Counted over the whole run rather than call by call: a handler call
    // that is itself scheduled late makes one gap look short on a busy
    // machine, while the stream still keeps its pace. One interval of slack
    // covers that one late start.
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(frames.back().at - frames.front().at).count();
    // n calls span n-1 intervals: 11 calls need at least 9 intervals between the first and the
    // last.
    EXPECT_LE(qint64(frames.size() - 1) * kMinFrameIntervalMs, span + kMinFrameIntervalMs)
        << frames.size() << " calls in " << span << " ms";
}

// A painter thread keeps changes flowing while 40 streams are stopped at random moments. Each
// handler checks the stopped flag both on entry and after a random sleep of up to 3 ms.
TEST_F(FakeStreamTest, NoHandlerCallAfterStopReturnsEvenWithFramesInFlight)
{
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        int i = 0;
        while (painting) {
            fBackend->screen()->fill(QRect(i % 300, 5, 3, 3), static_cast<std::uint32_t>(i));
            ++i;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // A fixed seed gives the same sequence of delays on every run.
    std::mt19937 random(7);
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    for (int round = 0; round < 40; ++round) {
        std::atomic<bool> stopped{false};
        auto stream = fBackend->createDisplayStream([&](FrameStatus, const DisplaySurface *, const std::vector<QRect> &) {
            if (stopped)
                ++lateCalls;
            ++calls;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            if (stopped)
                ++lateCalls;
        });
        ASSERT_TRUE(stream->start());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        stream->stop();
        // The flag is set only after stop() returns, so any call that sees it true happened after
        // the return.
        stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    painting = false;
    painter.join();
    EXPECT_EQ(lateCalls.load(), 0);
    // At least one call per round is expected: the first whole-screen frame.
    EXPECT_GE(calls.load(), 40);
    EXPECT_EQ(fBackend->screen()->openStreams(), 0);
}

// A stop() issued by the handler itself must end the stream without deadlock, with no further
// calls.
TEST_F(FakeStreamTest, StopFromInsideTheHandlerEndsTheStream)
{
    std::unique_ptr<DisplayStream> stream;
    std::atomic<int> calls{0};
    stream = fBackend->createDisplayStream([&](FrameStatus, const DisplaySurface *, const std::vector<QRect> &) {
        ++calls;
        stream->stop();
    });
    ASSERT_TRUE(stream->start());
    // Once the stream is not running, five paints 15 ms apart must reach no handler.
    ASSERT_TRUE(kolvo::test::waitFor([&] { return !stream->isRunning(); }, kWaitMs));
    for (int i = 0; i < 5; ++i) {
        fBackend->screen()->fill(QRect(0, 0, 10, 10), 0x00FF00);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_EQ(calls.load(), 1);
    // Calling stop() again on a stream that has already stopped is allowed.
    stream->stop();
    stream.reset();
}

// The handler destroys its own stream; the stream must still finish that call and release its
// place on the screen.
TEST_F(FakeStreamTest, DroppingTheStreamInsideItsHandlerIsSafe)
{
    std::unique_ptr<DisplayStream> stream;
    std::atomic<bool> dropped{false};
    stream = fBackend->createDisplayStream([&](FrameStatus, const DisplaySurface *, const std::vector<QRect> &) {
        stream.reset();
        dropped = true;
    });
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(kolvo::test::waitFor([&] { return dropped.load(); }, kWaitMs));
    ASSERT_TRUE(kolvo::test::waitFor([&] { return fBackend->screen()->openStreams() == 0; }, kWaitMs));
}

TEST_F(FakeStreamTest, UnavailableDisplayFailsStartWithoutAnyCall)
{
    // With the display unavailable, start() fails, no handler call comes even after 30 ms, and a
    // second start() also fails.
    fBackend->screen()->setUnavailable(true);
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    EXPECT_FALSE(stream->start());
    EXPECT_FALSE(stream->isRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(fRecorder.frames().empty());
    EXPECT_FALSE(stream->start()); // a stream starts once
}

TEST_F(FakeStreamTest, DisplayGoneEndsWithOneStoppedCall)
{
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    // A lost display gives exactly one more call, with Stopped status, no surface and no
    // rectangles, and the stream stops running.
    fBackend->screen()->disconnect();
    ASSERT_TRUE(fRecorder.waitForFrames(2, kWaitMs));
    ASSERT_TRUE(kolvo::test::waitFor([&] { return !stream->isRunning(); }, kWaitMs));
    stream->stop();
    const auto frames = fRecorder.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].status, FrameStatus::Stopped);
    EXPECT_FALSE(frames[1].hasSurface);
    EXPECT_TRUE(frames[1].changed.empty());
}

TEST_F(FakeStreamTest, UnreadablePixelsGiveNoSurfaceButTheRectangles)
{
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    // Unreadable pixels still give a Complete frame with the painted rectangle, but no surface.
    fBackend->screen()->setUnreadable(true);
    fBackend->screen()->fill(QRect(1, 2, 3, 4), 0x010203);
    ASSERT_TRUE(fRecorder.waitForFrames(2, kWaitMs));
    const ReceivedFrame frame = fRecorder.frames()[1];
    EXPECT_EQ(frame.status, FrameStatus::Complete);
    EXPECT_FALSE(frame.hasSurface);
    ASSERT_EQ(frame.changed.size(), 1u);
    EXPECT_EQ(frame.changed[0], QRect(1, 2, 3, 4));
}

TEST_F(FakeStreamTest, ResizeDeliversTheWholeNewScreen)
{
    auto stream = fBackend->createDisplayStream(fRecorder.handler());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(fRecorder.waitForFrames(1, kWaitMs));
    // A resize reports the whole new screen as changed and updates the back end's main display
    // bounds.
    fBackend->screen()->resize(100, 60);
    ASSERT_TRUE(fRecorder.waitForFrames(2, kWaitMs));
    const ReceivedFrame frame = fRecorder.frames()[1];
    EXPECT_EQ(frame.surfaceRect, QRect(0, 0, 100, 60));
    ASSERT_EQ(frame.changed.size(), 1u);
    EXPECT_EQ(frame.changed[0], QRect(0, 0, 100, 60));
    EXPECT_EQ(fBackend->mainDisplayBounds(), QRect(0, 0, 100, 60));
}

// Each post is recorded, and destroying the injector adds releases for what it still holds: 7
// posts plus 2 releases make 9 records, in order mouse, Command down, key 0 down, key 0 up, text
// down, text up, wheel, LeftUp, Command up.
TEST(FakeInjectorTest, RecordsCallsTracksButtonsAndReleasesWhatItHolds)
{
    auto backend = std::make_shared<FakeBackend>();
    backend->setDoubleClickInterval(0.25);
    auto injector = backend->createInputInjector();
    EXPECT_DOUBLE_EQ(injector->doubleClickInterval(), 0.25);
    injector->postMouse(MouseEventType::LeftDown, QPoint(5, 6), MouseButton::Left, 2, modifier::kShift);
    EXPECT_TRUE(injector->isButtonDown(MouseButton::Left));
    EXPECT_FALSE(injector->isButtonDown(MouseButton::Right));
    // Command is pressed and left down; key 0 is pressed and released, so only Command is still
    // held at reset.
    injector->postKey(keycode::kCommand, true, modifier::kCommand);
    injector->postKey(0, true, modifier::kCommand);
    injector->postKey(0, false, modifier::kCommand);
    injector->postText(0x00E9, true);
    injector->postText(0x00E9, false);
    injector->postWheel(-5);
    injector.reset();
    // Creating a new injector adds no record, and it does not inherit the released button.
    EXPECT_FALSE(backend->createInputInjector()->isButtonDown(MouseButton::Left));

    const auto inputs = backend->inputs();
    ASSERT_EQ(inputs.size(), 9u);
    EXPECT_EQ(inputs[0].kind, InputRecord::Kind::Mouse);
    EXPECT_EQ(inputs[0].mouseType, MouseEventType::LeftDown);
    EXPECT_EQ(inputs[0].pos, QPoint(5, 6));
    EXPECT_EQ(inputs[0].clickCount, 2);
    EXPECT_EQ(inputs[0].flags, modifier::kShift);
    EXPECT_EQ(inputs[1].keyCode, keycode::kCommand);
    EXPECT_EQ(inputs[4].kind, InputRecord::Kind::Text);
    EXPECT_EQ(inputs[4].unit, u'\u00E9');
    EXPECT_TRUE(inputs[4].down);
    EXPECT_EQ(inputs[6].kind, InputRecord::Kind::Wheel);
    EXPECT_EQ(inputs[6].notches, -5);
    // Released on close: the button, then the held Command key.
    EXPECT_EQ(inputs[7].mouseType, MouseEventType::LeftUp);
    EXPECT_EQ(inputs[7].pos, QPoint(5, 6));
    EXPECT_EQ(inputs[8].kind, InputRecord::Kind::Key);
    EXPECT_EQ(inputs[8].keyCode, keycode::kCommand);
    EXPECT_FALSE(inputs[8].down);
}

// The default back end is X11. ScopedBackend installs the fake for its scope, and the free
// functions go through whichever back end is current.
TEST(BackendSelectionTest, ScopedBackendReplacesAndRestores)
{
    const auto before = backend();
    ASSERT_TRUE(before);
    EXPECT_NE(dynamic_cast<X11Backend *>(before.get()), nullptr);
    {
        auto fake = std::make_shared<FakeBackend>(64, 32);
        ScopedBackend scoped(fake);
        EXPECT_EQ(backend(), fake);
        EXPECT_EQ(mainDisplayBounds(), QRect(0, 0, 64, 32));
        EXPECT_NE(createDisplayStream([](FrameStatus, const DisplaySurface *, const std::vector<QRect> &) {}), nullptr);
        EXPECT_NE(createInputInjector(), nullptr);
    }
    EXPECT_EQ(backend(), before);
}

// What the fake back end permits, what the test seam forces to be denied, and what the helpers
// must then report.
struct PermissionCase
{
    const char *name;
    bool captureWorks;
    bool inputWorks;
    bool forceCaptureDenied;
    bool forceInputDenied;
    bool expectCapture;
    bool expectInput;
};

// gtest prints the parameter through this, so failures show the case name instead of raw bytes.
void PrintTo(const PermissionCase &c, std::ostream *os)
{
    *os << c.name;
}

class PermissionTest : public ::testing::TestWithParam<PermissionCase>
{
};

TEST_P(PermissionTest, HelpersFollowTheBackEndAndTheSeam)
{
    const PermissionCase c = GetParam();
    auto fake = std::make_shared<FakeBackend>();
    fake->setPermitted(Permission::ScreenCapture, c.captureWorks);
    fake->setPermitted(Permission::Accessibility, c.inputWorks);
    ScopedBackend scoped(fake);
    // The seam forces a denial even where the back end permits.
    setPermissionDeniedForTests(Permission::ScreenCapture, c.forceCaptureDenied);
    setPermissionDeniedForTests(Permission::Accessibility, c.forceInputDenied);

    EXPECT_EQ(TObjCUtils::permScreenCaptureIsAllowed(false), c.expectCapture);
    EXPECT_EQ(TObjCUtils::permScreenCaptureIsAllowed(true), c.expectCapture);
    EXPECT_EQ(TObjCUtils::permCheckAndReqScreenCapture(), c.expectCapture);
    EXPECT_EQ(TObjCUtils::permCheckAndReqAccessibility(false), c.expectInput);
    EXPECT_EQ(TObjCUtils::permCheckAndReqAccessibility(true), c.expectInput);

    // The settings-pane counts are taken before, then one capture dialog and two accessibility
    // dialogs must add 1 and 2 in every case.
    const int screenPanes = permissionSettingsRequests(Permission::ScreenCapture);
    const int accessPanes = permissionSettingsRequests(Permission::Accessibility);
    TObjCUtils::permShowScreenCaptureDialog();
    TObjCUtils::permShowAccessibilityDialog();
    TObjCUtils::permShowAccessibilityDialog();
    EXPECT_EQ(permissionSettingsRequests(Permission::ScreenCapture), screenPanes + 1);
    EXPECT_EQ(permissionSettingsRequests(Permission::Accessibility), accessPanes + 2);

    // The forced denials are cleared so they do not carry into later tests; the fake back end is
    // restored when scoped goes out of scope.
    setPermissionDeniedForTests(Permission::ScreenCapture, false);
    setPermissionDeniedForTests(Permission::Accessibility, false);
}

// A forced denial overrides a working back end, while NoDisplay shows the back end alone denying
// both. The name generator makes test names such as
// Cases/PermissionTest.HelpersFollowTheBackEndAndTheSeam/Granted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionTest,
    ::testing::Values(PermissionCase{"Granted", true, true, false, false, true, true},
                      PermissionCase{"NoDisplay", false, false, false, false, false, false},
                      PermissionCase{"CaptureForcedDenied", true, true, true, false, false, true},
                      PermissionCase{"InputForcedDenied", true, true, false, true, true, false},
                      PermissionCase{"BothForcedDenied", true, true, true, true, false, false}),
    [](const ::testing::TestParamInfo<PermissionCase> &info) { return std::string(info.param.name); });

} // namespace
