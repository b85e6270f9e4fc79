#pragma once
// What a display stream reads its frames from. The stream's thread owns the
// source: every call below runs on that thread.

#include "platform/display_stream.h"

#include <memory>

namespace kolvo::platform {

class FrameSource
{
public:
    enum class News { Nothing, Changed, Lost };

    virtual ~FrameSource() = default;

    // Connects and prepares the surface; false when the display cannot be
    // captured (close still follows).
    virtual bool open() = 0;
    // A descriptor that turns readable when news may have arrived.
    virtual int pollFd() const = 0;
    // Takes in what arrived, without blocking.
    virtual News drain() = 0;
    // Brings the surface up to date: the whole screen when whole is set (or
    // when the screen changed size), else the changes gathered so far, which
    // it then forgets. False when the display is gone. surface is null when
    // the pixels could not be read.
    virtual bool grab(bool whole, std::vector<QRect> &changed, const DisplaySurface *&surface) = 0;
    // Releases everything open() and grab() took; also after a failed open.
    virtual void close() = 0;
};

// The stream over a source: own thread, first whole frame, pacing, joins on
// stop. Used by every back end.
std::unique_ptr<DisplayStream> makeThreadedDisplayStream(std::unique_ptr<FrameSource> source,
                                                         FrameHandler handler);

} // namespace kolvo::platform
