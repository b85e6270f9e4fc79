#pragma once
// A stream of the main display's contents: a handler, run on the stream's own
// thread, learns which rectangles of the screen changed and may read the
// whole-screen surface while it runs.

#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kolvo::platform {

// Same numbering as the capture code has always used for its frame status.
enum class FrameStatus : int {
    Complete = 0, // new contents; the changed rectangles are valid
    Idle = 1,     // nothing changed
    Blank = 2,    // the display is off
    Stopped = 3,  // the stream ended by itself (display gone); no call follows
};

// Whole-screen pixels, 4 bytes per pixel in memory order B, G, R, A, alpha
// always 0xFF. Valid (and locked against updates) only during the handler
// call that hands it over.
struct DisplaySurface
{
    const std::uint8_t *data = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;

    QRect rect() const { return QRect(0, 0, width, height); }
    const std::uint8_t *pixel(int x, int y) const
    {
        return data + static_cast<std::size_t>(y) * static_cast<std::size_t>(bytesPerRow)
               + static_cast<std::size_t>(x) * 4u;
    }
};

// Every handler call. surface is null when no pixels could be read (the
// rectangles are then lost) and with FrameStatus::Stopped. The rectangles lie
// inside the surface; the first call after start carries the whole screen.
using FrameHandler = std::function<void(FrameStatus status, const DisplaySurface *surface,
                                        const std::vector<QRect> &changed)>;

// Shortest time between two handler calls: changes in between are gathered
// into the next call.
constexpr int kMinFrameIntervalMs = 10;

class DisplayStream
{
public:
    virtual ~DisplayStream() = default;

    // Connects to the display and starts the stream's thread; false (and no
    // handler call ever) when the display cannot be captured. The first
    // handler call delivers the whole screen.
    virtual bool start() = 0;

    // Ends the stream and joins its thread: once it returns no handler call
    // is running or will arrive. A stop requested by this process produces no
    // Stopped call. Called from inside the handler it only asks the thread to
    // end after the handler returns (the destructor joins). The handler must
    // not wait for the thread that calls stop.
    virtual void stop() = 0;

    // True from a successful start until the stream ended (stop, or display
    // gone).
    virtual bool isRunning() const = 0;
};

} // namespace kolvo::platform
