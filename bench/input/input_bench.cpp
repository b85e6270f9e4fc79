// The X11 injector alone on the display in $DISPLAY: the time from a post to
// a client seeing its event, and how many posts per second reach a client.
// These are the injector's own share of the input path, the yardstick for
// the whole road from a Viewer's record to the client's event.

#include <benchmark/benchmark.h>

#include "platform/platform_backend.h"
#include "platform/x11_backend.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>

using namespace kolvo::platform;

namespace {

// An X server without other clients resets whenever its last client leaves,
// and refuses connections meanwhile: one connection held for the whole run
// keeps it steady between the benchmarks.
Display *const gKeepServerUp = XOpenDisplay(nullptr);

constexpr int kEventTimeoutMs = 2000;
constexpr int kBatch = 1000;

using Clock = std::chrono::steady_clock;

// A window over the whole screen with the input focus that reads its events.
class Watcher
{
public:
    Watcher()
        : fDisplay(XOpenDisplay(nullptr))
    {
        if (!fDisplay)
            return;
        const int screen = DefaultScreen(fDisplay);
        XSetWindowAttributes attributes = {};
        attributes.override_redirect = True;
        attributes.event_mask = ExposureMask | PointerMotionMask | KeyPressMask | KeyReleaseMask | ButtonPressMask
                                | ButtonReleaseMask;
        fWindow = XCreateWindow(fDisplay, DefaultRootWindow(fDisplay), 0, 0,
                                static_cast<unsigned>(DisplayWidth(fDisplay, screen)),
                                static_cast<unsigned>(DisplayHeight(fDisplay, screen)), 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(fDisplay, fWindow);
        XSync(fDisplay, False);
        fReady = waitFor([](const XEvent &e) { return e.type == Expose; });
        XSetInputFocus(fDisplay, fWindow, RevertToParent, CurrentTime);
        XSync(fDisplay, False);
    }

    ~Watcher()
    {
        if (fDisplay) {
            XDestroyWindow(fDisplay, fWindow);
            XCloseDisplay(fDisplay);
        }
    }

    bool ready() const { return fReady; }

    // Reads events until match takes one; the time it was read at.
    bool waitFor(const std::function<bool(const XEvent &)> &match, Clock::time_point *at = nullptr)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kEventTimeoutMs);
        for (;;) {
            while (XPending(fDisplay) > 0) {
                XEvent event;
                XNextEvent(fDisplay, &event);
                if (match(event)) {
                    if (at)
                        *at = Clock::now();
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd pfd = {ConnectionNumber(fDisplay), POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()));
        }
    }

    bool motionAt(int x, int y, Clock::time_point *at = nullptr)
    {
        return waitFor([=](const XEvent &e) { return e.type == MotionNotify && e.xmotion.x_root == x && e.xmotion.y_root == y; },
                       at);
    }

    bool keyPress(KeySym keysym, Clock::time_point *at = nullptr)
    {
        return waitFor(
            [=](const XEvent &e) {
                return e.type == KeyPress && XLookupKeysym(const_cast<XKeyEvent *>(&e.xkey), 0) == keysym;
            },
            at);
    }

    bool keyRelease()
    {
        return waitFor([](const XEvent &e) { return e.type == KeyRelease; });
    }

private:
    Display *fDisplay;
    Window fWindow = 0;
    bool fReady = false;
};

// Points the injectors at a record folder of their own for the benchmark.
class RecordFolder
{
public:
    explicit RecordFolder(bool wanted)
    {
        if (!wanted)
            return;
        char path[] = "/tmp/kolvo-bench-XXXXXX";
        if (::mkdtemp(path))
            fPath = path;
        setInputRecordFolder(fPath);
    }
    ~RecordFolder()
    {
        setInputRecordFolder({});
        if (!fPath.empty())
            ::rmdir(fPath.c_str());
    }

private:
    std::string fPath;
};

// A client window, an injector, and the record folder if one is wanted.
struct Rig
{
    Rig(benchmark::State &state, bool record)
        : folder(record)
    {
        if (!gKeepServerUp || !watcher.ready()) {
            state.SkipWithError("no X display");
            return;
        }
        injector = X11Backend().createInputInjector();
        // Connects, and lets the first event settle outside the timing.
        injector->postMouse(MouseEventType::Moved, QPoint(0, 0), MouseButton::Left, 1, 0);
        watcher.motionAt(0, 0);
    }

    RecordFolder folder;
    Watcher watcher;
    std::unique_ptr<InputInjector> injector;
};

// A post to the client reading its event.
void BM_MovePostToEvent(benchmark::State &state)
{
    Rig rig(state, false);
    if (!rig.injector)
        return;
    int x = 0;
    for (auto _ : state) {
        x = x == 200 ? 201 : 200;
        const auto posted = Clock::now();
        rig.injector->postMouse(MouseEventType::Moved, QPoint(x, 300), MouseButton::Left, 1, 0);
        Clock::time_point seen;
        if (!rig.watcher.motionAt(x, 300, &seen)) {
            state.SkipWithError("motion never arrived");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(seen - posted).count());
    }
}
BENCHMARK(BM_MovePostToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A key press to the client reading it; with the held-input record kept or not.
void BM_KeyPostToEvent(benchmark::State &state)
{
    Rig rig(state, state.range(0) != 0);
    if (!rig.injector)
        return;
    for (auto _ : state) {
        const auto posted = Clock::now();
        rig.injector->postKey(0, true, 0); // the A key
        Clock::time_point seen;
        if (!rig.watcher.keyPress(XK_a, &seen)) {
            state.SkipWithError("key press never arrived");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(seen - posted).count());
        rig.injector->postKey(0, false, 0);
        rig.watcher.keyRelease();
    }
    state.counters["record"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_KeyPostToEvent)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Moves posted back to back, until the client has read the last of them.
void BM_MovePostsPerSecond(benchmark::State &state)
{
    Rig rig(state, false);
    if (!rig.injector)
        return;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            rig.injector->postMouse(MouseEventType::Moved, QPoint(10 + i % 500, 10 + i / 500), MouseButton::Left, 1, 0);
        const int last = kBatch - 1;
        if (!rig.watcher.motionAt(10 + last % 500, 10 + last / 500)) {
            state.SkipWithError("the last motion never arrived");
            break;
        }
        // Back to the start, so the next batch's first move is a move.
        rig.injector->postMouse(MouseEventType::Moved, QPoint(0, 0), MouseButton::Left, 1, 0);
        rig.watcher.motionAt(0, 0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_MovePostsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// Key presses and releases back to back (each press is written to the
// record when one is kept), until the client has read the last release.
void BM_KeyPostsPerSecond(benchmark::State &state)
{
    Rig rig(state, state.range(0) != 0);
    if (!rig.injector)
        return;
    for (auto _ : state) {
        for (int i = 0; i < kBatch / 2; ++i) {
            rig.injector->postKey(i + 1 == kBatch / 2 ? 11 : 0, true, 0); // the last one a B
            rig.injector->postKey(i + 1 == kBatch / 2 ? 11 : 0, false, 0);
        }
        if (!rig.watcher.keyPress(XK_b)) {
            state.SkipWithError("the last key never arrived");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
    state.counters["record"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_KeyPostsPerSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
