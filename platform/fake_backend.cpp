/*
 * Simulates a display and input injection without any real display. FakeScreen keeps a B,G,R,A
 * pixel buffer behind one mutex; fill, markChanged, resize and disconnect queue news on each
 * subscribed Subscriber and bump that subscriber's eventfd. FakeFrameSource owns one Subscriber:
 * open creates the eventfd and subscribes, drain empties the eventfd and asks hasNews, grab
 * collects the queued areas and a pixel copy through take, and close unsubscribes and closes the
 * fd. FakeInputInjector appends every call to an InputLog shared by all injectors of one
 * FakeBackend, and tracks what it holds itself so releaseAll can post matching releases.
 */
#include "platform/fake_backend.h"

#include "platform/frame_source.h"

#include <algorithm>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kolvo::platform {

// ---------------------------------------------------------------- screen

FakeScreen::FakeScreen(int width, int height)
    : fWidth(std::max(width, 0))
    , fHeight(std::max(height, 0))
    , fPixels(static_cast<std::size_t>(fWidth) * static_cast<std::size_t>(fHeight) * 4u, 0)
{
    // Every pixel starts opaque black: byte 3 of each 4-byte group is alpha, so a 2x1 screen
    // starts as 00 00 00 FF 00 00 00 FF.
    for (std::size_t i = 3; i < fPixels.size(); i += 4)
        fPixels[i] = 0xFF;
}

QRect FakeScreen::rect() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return QRect(0, 0, fWidth, fHeight);
}

// The caller must hold fMutex. Areas pile up unmerged until take, a resize only sets the flag, and
// each call adds 1 to every subscriber's eventfd counter, so a single read in drain clears any
// number of notifications.
void FakeScreen::notifyLocked(const QRect &area, bool resized)
{
    const std::uint64_t one = 1;
    for (Subscriber *subscriber : fSubscribers) {
        if (resized)
            subscriber->resized = true;
        else
            subscriber->pending.push_back(area);
        [[maybe_unused]] ssize_t n = ::write(subscriber->eventFd, &one, sizeof(one));
    }
}

void FakeScreen::fill(const QRect &area, std::uint32_t rgb)
{
    std::lock_guard<std::mutex> lock(fMutex);
    // Clipped to the current size: (-5,-5,10,10) becomes (0,0,5,5), and an area wholly outside
    // paints nothing and notifies no one.
    const QRect clipped = area.intersected(QRect(0, 0, fWidth, fHeight));
    if (clipped.isEmpty())
        return;
    // QRect's right() and bottom() are inclusive, hence <=.
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            // Row-major, 4 bytes per pixel: (x=2, y=1) on a width of 4 starts at byte (1*4+2)*4 =
            // 24.
            std::uint8_t *p = &fPixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(fWidth) + static_cast<std::size_t>(x)) * 4u];
            // Stored as B, G, R; the top byte of rgb is ignored and alpha is forced to 0xFF.
            p[0] = rgb & 0xFF;
            p[1] = (rgb >> 8) & 0xFF;
            p[2] = (rgb >> 16) & 0xFF;
            p[3] = 0xFF;
        }
    }
    notifyLocked(clipped, false);
}

void FakeScreen::markChanged(const QRect &area)
{
    std::lock_guard<std::mutex> lock(fMutex);
    const QRect clipped = area.intersected(QRect(0, 0, fWidth, fHeight));
    if (!clipped.isEmpty())
        notifyLocked(clipped, false);
}

void FakeScreen::resize(int width, int height)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fWidth = std::max(width, 0);
    fHeight = std::max(height, 0);
    fPixels.assign(static_cast<std::size_t>(fWidth) * static_cast<std::size_t>(fHeight) * 4u, 0);
    for (std::size_t i = 3; i < fPixels.size(); i += 4)
        fPixels[i] = 0xFF;
    // An empty rect, because only the resized flag counts here; grab turns it into one
    // whole-screen change.
    notifyLocked(QRect(), true);
}

std::uint32_t FakeScreen::pixel(int x, int y) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight)
        return 0;
    const std::uint8_t *p = &fPixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(fWidth) + static_cast<std::size_t>(x)) * 4u];
    // Repacks B,G,R,A as 0xAARRGGBB, so fill with 0x123456 reads back 0xFF123456; the 0 returned
    // off-screen cannot be an on-screen pixel, whose alpha is always 0xFF.
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

void FakeScreen::setUnreadable(bool unreadable)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fUnreadable = unreadable;
}

void FakeScreen::setUnavailable(bool unavailable)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fUnavailable = unavailable;
}

void FakeScreen::disconnect()
{
    std::lock_guard<std::mutex> lock(fMutex);
    // Nothing here clears the flag, so from now on subscribe refuses and take returns Lost; the
    // notification wakes running streams so that drain reports Lost.
    fDisconnected = true;
    notifyLocked(QRect(), false);
}

int FakeScreen::openStreams() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return static_cast<int>(fSubscribers.size());
}

bool FakeScreen::subscribe(Subscriber *subscriber)
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (fUnavailable || fDisconnected)
        return false;
    fSubscribers.insert(subscriber);
    return true;
}

void FakeScreen::unsubscribe(Subscriber *subscriber)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fSubscribers.erase(subscriber);
}

bool FakeScreen::hasNews(Subscriber *subscriber, bool &lost)
{
    std::lock_guard<std::mutex> lock(fMutex);
    // lost is set even when news is pending; drain checks it first.
    lost = fDisconnected;
    return !subscriber->pending.empty() || subscriber->resized;
}

FakeScreen::Grab FakeScreen::take(Subscriber *subscriber, std::vector<QRect> &changed, bool &resized,
                                  std::vector<std::uint8_t> &pixels, int &width, int &height)
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (fDisconnected)
        return Grab::Lost;
    // Moving leaves the vector valid but unspecified, so it is cleared. Changes and the resize
    // flag are consumed before the readability check, so an unreadable grab loses them.
    changed = std::move(subscriber->pending);
    subscriber->pending.clear();
    resized = subscriber->resized;
    subscriber->resized = false;
    if (fUnreadable)
        return Grab::Unreadable;
    // A full copy into the caller's buffer; on Unreadable the caller's pixels, width and height
    // are left as they were.
    pixels = fPixels;
    width = fWidth;
    height = fHeight;
    return Grab::Ok;
}

// ---------------------------------------------------------------- stream

namespace {

class FakeFrameSource final : public FrameSource
{
public:
    explicit FakeFrameSource(std::shared_ptr<FakeScreen> screen)
        : fScreen(std::move(screen))
    {
    }

    bool open() override
    {
        // Nonblocking, so drain's read returns at once when the counter is zero; if eventfd fails,
        // open returns false before subscribing, and close skips the fd of -1.
        fSubscriber.eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fSubscriber.eventFd < 0)
            return false;
        fSubscribed = fScreen->subscribe(&fSubscriber);
        return fSubscribed;
    }

    int pollFd() const override { return fSubscriber.eventFd; }

    News drain() override
    {
        std::uint64_t value = 0;
        // Reading resets the eventfd counter to zero; the result and value are not needed, because
        // hasNews reads the real state.
        [[maybe_unused]] ssize_t n = ::read(fSubscriber.eventFd, &value, sizeof(value));
        bool lost = false;
        const bool news = fScreen->hasNews(&fSubscriber, lost);
        if (lost)
            return News::Lost;
        return news ? News::Changed : News::Nothing;
    }

    bool grab(bool whole, std::vector<QRect> &changed, const DisplaySurface *&surface) override
    {
        bool resized = false;
        // The pixels land in fPixels, so the surface handed out stays valid until the next grab.
        const FakeScreen::Grab result = fScreen->take(&fSubscriber, changed, resized, fPixels, fWidth, fHeight);
        if (result == FakeScreen::Grab::Lost)
            return false;
        const QRect screen(0, 0, fWidth, fHeight);
        if (whole || resized)
            changed.assign(1, screen);
        surface = nullptr;
        // On Unreadable it still returns true with the change list, but surface stays null.
        if (result == FakeScreen::Grab::Ok) {
            fSurface.data = fPixels.data();
            fSurface.width = fWidth;
            fSurface.height = fHeight;
            fSurface.bytesPerRow = fWidth * 4;
            surface = &fSurface;
        }
        // Drops empty rects, such as the whole-screen rect of a 0x0 screen.
        changed.erase(std::remove_if(changed.begin(), changed.end(), [](const QRect &r) { return r.isEmpty(); }),
                      changed.end());
        return true;
    }

    void close() override
    {
        // Unsubscribing first, under the screen's mutex, ensures notifyLocked cannot write to the
        // fd after it is closed.
        if (fSubscribed)
            fScreen->unsubscribe(&fSubscriber);
        fSubscribed = false;
        if (fSubscriber.eventFd >= 0)
            ::close(fSubscriber.eventFd);
        fSubscriber.eventFd = -1;
    }

private:
    std::shared_ptr<FakeScreen> fScreen;
    // Its address is registered with the screen, so the object must stay put while subscribed.
    FakeScreen::Subscriber fSubscriber;
    bool fSubscribed = false;
    std::vector<std::uint8_t> fPixels;
    int fWidth = 0;
    int fHeight = 0;
    DisplaySurface fSurface;
};

} // namespace

// ---------------------------------------------------------------- input

struct FakeBackend::InputLog
{
    std::mutex mutex;
    std::vector<InputRecord> inputs;
    // Buttons down across every injector sharing this log, which is what isButtonDown reports;
    // each injector's own fHeldButtons covers only what it pressed.
    std::set<MouseButton> buttonsDown;
    double doubleClickInterval = 0.5;

    // Every input is appended; only mouse events change buttonsDown. Left and Right types map to
    // fixed buttons, the Other types use input.button, and a repeated down or an unmatched up
    // changes nothing.
    void record(const InputRecord &input)
    {
        std::lock_guard<std::mutex> lock(mutex);
        inputs.push_back(input);
        if (input.kind != InputRecord::Kind::Mouse)
            return;
        switch (input.mouseType) {
        case MouseEventType::LeftDown:
            buttonsDown.insert(MouseButton::Left);
            break;
        case MouseEventType::LeftUp:
            buttonsDown.erase(MouseButton::Left);
            break;
        case MouseEventType::RightDown:
            buttonsDown.insert(MouseButton::Right);
            break;
        case MouseEventType::RightUp:
            buttonsDown.erase(MouseButton::Right);
            break;
        case MouseEventType::OtherDown:
            buttonsDown.insert(input.button);
            break;
        case MouseEventType::OtherUp:
            buttonsDown.erase(input.button);
            break;
        default:
            break;
        }
    }
};

namespace {

class FakeInputInjector final : public InputInjector
{
public:
    explicit FakeInputInjector(std::shared_ptr<FakeBackend::InputLog> log)
        : fLog(std::move(log))
    {
    }

    // Releasing here puts the closing ups and key releases into the shared log.
    ~FakeInputInjector() override { releaseAll(); }

    bool isButtonDown(MouseButton button) override
    {
        std::lock_guard<std::mutex> lock(fLog->mutex);
        return fLog->buttonsDown.count(button) != 0;
    }

    void postMouse(MouseEventType type, QPoint pos, MouseButton button, int clickCount,
                   std::uint32_t flags) override
    {
        InputRecord input;
        input.kind = InputRecord::Kind::Mouse;
        input.mouseType = type;
        input.pos = pos;
        input.button = button;
        input.clickCount = clickCount;
        input.flags = flags;
        fLog->record(input);
        fLastPos = pos;
        if (type == MouseEventType::LeftDown || type == MouseEventType::RightDown || type == MouseEventType::OtherDown)
            fHeldButtons.insert(type == MouseEventType::LeftDown ? MouseButton::Left
                                : type == MouseEventType::RightDown ? MouseButton::Right
                                                                    : button);
        if (type == MouseEventType::LeftUp || type == MouseEventType::RightUp || type == MouseEventType::OtherUp)
            fHeldButtons.erase(type == MouseEventType::LeftUp ? MouseButton::Left
                               : type == MouseEventType::RightUp ? MouseButton::Right
                                                                 : button);
    }

    void postKey(int keyCode, bool down, std::uint32_t flags) override
    {
        InputRecord input;
        input.kind = InputRecord::Kind::Key;
        input.keyCode = keyCode;
        input.down = down;
        input.flags = flags;
        fLog->record(input);
        if (down)
            fHeldKeys.insert(keyCode);
        else
            fHeldKeys.erase(keyCode);
    }

    void postText(char16_t unit, bool down) override
    {
        InputRecord input;
        input.kind = InputRecord::Kind::Text;
        input.unit = unit;
        input.down = down;
        fLog->record(input);
    }

    void postWheel(int notches) override
    {
        InputRecord input;
        input.kind = InputRecord::Kind::Wheel;
        input.notches = notches;
        fLog->record(input);
    }

    double doubleClickInterval() override
    {
        std::lock_guard<std::mutex> lock(fLog->mutex);
        return fLog->doubleClickInterval;
    }

    void releaseAll() override
    {
        // Iterates over a copy, since postMouse erases from fHeldButtons; each release goes at the
        // last position with click count 1 and no flags.
        for (MouseButton button : std::set<MouseButton>(fHeldButtons)) {
            const MouseEventType type = button == MouseButton::Left    ? MouseEventType::LeftUp
                                        : button == MouseButton::Right ? MouseEventType::RightUp
                                                                       : MouseEventType::OtherUp;
            postMouse(type, fLastPos, button, 1, 0);
        }
        // A copy for the same reason: postKey erases from fHeldKeys.
        for (int keyCode : std::set<int>(fHeldKeys))
            postKey(keyCode, false, 0);
    }

private:
    std::shared_ptr<FakeBackend::InputLog> fLog;
    std::set<MouseButton> fHeldButtons;
    std::set<int> fHeldKeys;
    QPoint fLastPos;
};

} // namespace

// ---------------------------------------------------------------- back end

FakeBackend::FakeBackend(int width, int height)
    : fScreen(std::make_shared<FakeScreen>(width, height))
    , fLog(std::make_shared<InputLog>())
{
}

QRect FakeBackend::mainDisplayBounds()
{
    return fScreen->rect();
}

std::unique_ptr<DisplayStream> FakeBackend::createDisplayStream(FrameHandler handler)
{
    // Each stream gets its own FakeFrameSource on the one shared screen.
    return makeThreadedDisplayStream(std::make_unique<FakeFrameSource>(fScreen), std::move(handler));
}

std::unique_ptr<InputInjector> FakeBackend::createInputInjector()
{
    // Every injector shares fLog, so inputs() shows the calls of all of them in order.
    return std::make_unique<FakeInputInjector>(fLog);
}

bool FakeBackend::isPermitted(Permission permission)
{
    // Slot 0 is ScreenCapture and slot 1 every other permission; both start permitted.
    return fPermitted[permission == Permission::ScreenCapture ? 0 : 1].load();
}

void FakeBackend::setPermitted(Permission permission, bool permitted)
{
    fPermitted[permission == Permission::ScreenCapture ? 0 : 1] = permitted;
}

void FakeBackend::setDoubleClickInterval(double seconds)
{
    std::lock_guard<std::mutex> lock(fLog->mutex);
    fLog->doubleClickInterval = seconds;
}

double FakeBackend::doubleClickInterval() const
{
    std::lock_guard<std::mutex> lock(fLog->mutex);
    return fLog->doubleClickInterval;
}

std::vector<InputRecord> FakeBackend::inputs() const
{
    std::lock_guard<std::mutex> lock(fLog->mutex);
    // Returns a copy taken under the lock.
    return fLog->inputs;
}

void FakeBackend::clearInputs()
{
    std::lock_guard<std::mutex> lock(fLog->mutex);
    fLog->inputs.clear();
}

} // namespace kolvo::platform
