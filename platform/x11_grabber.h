#pragma once
// Reads the root window's pixels into a whole-screen BGRA surface: through
// shared memory where the server offers it, else through plain image
// requests. Belongs to the thread of its connection.

#include "platform/display_stream.h"
#include "platform/x11_connection.h"

#include <QRect>

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace kolvo::platform {

class X11Grabber
{
public:
    X11Grabber(X11Connection &connection, bool allowSharedMemory);
    ~X11Grabber();
    X11Grabber(const X11Grabber &) = delete;
    X11Grabber &operator=(const X11Grabber &) = delete;

    // Sizes the surface to the root window as it is now (contents zero);
    // false when the screen's pixel layout is not 32-bit BGR or the memory
    // cannot be had.
    bool reset();
    // Copies area (clipped to the screen) from the screen into the surface,
    // alpha set to 0xFF; false when the pixels could not be read.
    bool grab(const QRect &area);

    const DisplaySurface &surface() const { return fSurface; }
    QRect rect() const { return fSurface.rect(); }
    bool usesSharedMemory() const { return fFull.image != nullptr; }

private:
    struct Segment
    {
        XImage *image = nullptr; // only for the whole-screen segment; refers to info
        XShmSegmentInfo info = {};
        bool attached = false;
    };

    bool createSegment(Segment &segment, std::size_t bytes);
    void releaseSegment(Segment &segment);
    void releaseAll();
    bool grabShared(const QRect &area);
    bool grabPlain(const QRect &area);
    void copyIn(const std::uint8_t *source, int sourceStride, const QRect &area);

    X11Connection &fConnection;
    bool fAllowSharedMemory;
    Segment fFull;    // the surface itself while shared memory is used
    Segment fScratch; // partial reads land here first
    std::vector<std::uint8_t> fPlainBuffer;
    DisplaySurface fSurface;
};

} // namespace kolvo::platform
