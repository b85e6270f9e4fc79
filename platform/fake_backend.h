#pragma once
// A back end without any display, for unit tests: a scripted screen whose
// paints and changes reach display streams as they would from a real
// display, and an injector that records what it was asked to post.

#include "platform/platform_backend.h"

#include <QRect>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kolvo::platform {

class FakeScreen
{
public:
    FakeScreen(int width, int height);

    QRect rect() const;
    // Paints the area (clipped) with one colour, given as 0xAARRGGBB with
    // the alpha ignored, and reports it changed.
    void fill(const QRect &area, std::uint32_t rgb);
    // Reports the area changed without painting.
    void markChanged(const QRect &area);
    // A new screen size: contents black, everything changed.
    void resize(int width, int height);
    // Pixel as 0xAARRGGBB (alpha always 0xFF).
    std::uint32_t pixel(int x, int y) const;

    // Streams can no longer read pixels (they get none, the changes are lost).
    void setUnreadable(bool unreadable);
    // Streams fail to start.
    void setUnavailable(bool unavailable);
    // The display goes away: running streams end with a Stopped call.
    void disconnect();

    // How many streams are open on this screen now.
    int openStreams() const;

    // Used by the fake streams.
    struct Subscriber
    {
        int eventFd = -1;
        std::vector<QRect> pending;
        bool resized = false;
    };
    bool subscribe(Subscriber *subscriber);
    void unsubscribe(Subscriber *subscriber);
    enum class Grab { Lost, Unreadable, Ok };
    // Takes the subscriber's pending changes and copies the pixels.
    Grab take(Subscriber *subscriber, std::vector<QRect> &changed, bool &resized,
              std::vector<std::uint8_t> &pixels, int &width, int &height);
    bool hasNews(Subscriber *subscriber, bool &lost);

private:
    void notifyLocked(const QRect &area, bool resized);

    mutable std::mutex fMutex;
    int fWidth;
    int fHeight;
    std::vector<std::uint8_t> fPixels; // B, G, R, A
    bool fUnreadable = false;
    bool fUnavailable = false;
    bool fDisconnected = false;
    std::set<Subscriber *> fSubscribers;
};

// One call an injector received.
struct InputRecord
{
    enum class Kind { Mouse, Key, Text, Wheel };
    Kind kind = Kind::Mouse;
    MouseEventType mouseType = MouseEventType::Null;
    QPoint pos;
    MouseButton button = MouseButton::Left;
    int clickCount = 0;
    std::uint32_t flags = 0;
    int keyCode = 0;
    bool down = false;
    char16_t unit = 0;
    int notches = 0;
};

class FakeBackend final : public PlatformBackend
{
public:
    explicit FakeBackend(int width = 1280, int height = 800);

    std::shared_ptr<FakeScreen> screen() const { return fScreen; }

    QRect mainDisplayBounds() override;
    std::unique_ptr<DisplayStream> createDisplayStream(FrameHandler handler) override;
    std::unique_ptr<InputInjector> createInputInjector() override;
    bool isPermitted(Permission permission) override;

    void setPermitted(Permission permission, bool permitted);
    void setDoubleClickInterval(double seconds);
    double doubleClickInterval() const;

    std::vector<InputRecord> inputs() const;
    void clearInputs();

    // Shared with the injectors, which may outlive the back end.
    struct InputLog;

private:
    std::shared_ptr<FakeScreen> fScreen;
    std::shared_ptr<InputLog> fLog;
    std::atomic<bool> fPermitted[2] = {true, true};
};

} // namespace kolvo::platform
