/*
 * Keeps a full-screen copy of the root window as 32-bit pixels in B, G, R, X byte order (fSurface)
 * and refreshes rectangles of it on request. reset() must run first and after every size change.
 * It picks MIT-SHM when allowed and the format fits, with two full-size segments: fFull backs the
 * surface itself and fScratch takes partial reads. Otherwise it uses a heap buffer filled from
 * XGetImage replies. Every copied pixel gets 0xFF in its fourth byte. The grabber only references
 * the connection, which must outlive it.
 */
#include "platform/x11_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace kolvo::platform {

namespace {

// This is the layout the surface promises: 32 bits per pixel, least significant byte first, red
// 0xff0000, green 0xff00 and blue 0xff, so memory holds B, G, R, X. Any other format is refused.
bool isBgr32(const XImage *image)
{
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst
           && image->red_mask == 0xff0000 && image->green_mask == 0xff00
           && image->blue_mask == 0xff;
}

void setOpaque(std::uint8_t *row, int pixels)
{
    // X leaves the fourth byte undefined (usually 0); the surface promises
    // 0xFF. Whole pixels at a time, so the compiler can vectorise the loop.
    for (int i = 0; i < pixels; ++i) {
        std::uint32_t pixel;
        std::memcpy(&pixel, row + static_cast<std::size_t>(i) * 4u, 4);
        pixel |= 0xFF000000u; // little-endian: the fourth byte
        std::memcpy(row + static_cast<std::size_t>(i) * 4u, &pixel, 4);
    }
}

} // namespace

X11Grabber::X11Grabber(X11Connection &connection, bool allowSharedMemory)
    : fConnection(connection)
    , fAllowSharedMemory(allowSharedMemory)
{
}

X11Grabber::~X11Grabber()
{
    releaseAll();
}

// Creates a private segment readable only by this user, maps it here and has the server attach it.
// Any failure undoes the earlier steps and leaves the info zeroed, so releaseSegment then has
// nothing to do.
bool X11Grabber::createSegment(Segment &segment, std::size_t bytes)
{
    segment.info = XShmSegmentInfo();
    segment.info.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.info.shmid < 0)
        return false;
    void *address = ::shmat(segment.info.shmid, nullptr, 0);
    // shmat reports failure as (void *)-1, not null.
    if (address == reinterpret_cast<void *>(-1)) {
        ::shmctl(segment.info.shmid, IPC_RMID, nullptr);
        segment.info = XShmSegmentInfo();
        return false;
    }
    segment.info.shmaddr = static_cast<char *>(address);
    segment.info.readOnly = False;
    fConnection.clearError();
    XShmAttach(fConnection.display(), &segment.info);
    // The sync makes a server that cannot attach the segment report it here rather than on a later
    // read.
    const bool attached = fConnection.syncAndTakeError() == 0;
    // Marked for removal at once: the segment vanishes when the last side
    // detaches, however this process or the server ends.
    ::shmctl(segment.info.shmid, IPC_RMID, nullptr);
    segment.attached = attached;
    if (!attached) {
        ::shmdt(segment.info.shmaddr);
        segment.info = XShmSegmentInfo();
        return false;
    }
    return true;
}

void X11Grabber::releaseSegment(Segment &segment)
{
    if (segment.image) {
        segment.image->data = nullptr; // the segment is not Xlib's to free
        XDestroyImage(segment.image);
        segment.image = nullptr;
    }
    // The server is told to detach only on a live connection. The flush sends the request now
    // instead of leaving it buffered.
    if (segment.attached && !fConnection.isBroken()) {
        XShmDetach(fConnection.display(), &segment.info);
        XFlush(fConnection.display());
    }
    segment.attached = false;
    if (segment.info.shmaddr)
        ::shmdt(segment.info.shmaddr);
    segment.info = XShmSegmentInfo();
}

// Leaves the surface without data, so grab fails until a reset succeeds.
void X11Grabber::releaseAll()
{
    releaseSegment(fFull);
    releaseSegment(fScratch);
    fPlainBuffer.clear();
    fPlainBuffer.shrink_to_fit();
    fSurface = DisplaySurface();
}

bool X11Grabber::reset()
{
    releaseAll();
    const QRect root = fConnection.rootRect();
    if (root.isEmpty())
        return false;
    Display *display = fConnection.display();
    const int screen = DefaultScreen(display);
    Visual *visual = DefaultVisual(display, screen);
    const unsigned depth = static_cast<unsigned>(DefaultDepth(display, screen));
    // Only depths 24 and 32 are handled, by either path.
    if (depth != 24 && depth != 32)
        return false;

    if (fAllowSharedMemory && XShmQueryExtension(display)) {
        XImage *image = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &fFull.info,
                                        static_cast<unsigned>(root.width()),
                                        static_cast<unsigned>(root.height()));
        // Shared memory is used only when the layout matches and rows are packed, because the
        // surface reuses this image's memory and stride; e.g. 1920 wide needs 7680 bytes per row.
        if (image && isBgr32(image) && image->bytes_per_line == root.width() * 4) {
            const std::size_t bytes =
                static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(root.height());
            // Scratch is as large as the full image so any partial area fits. If either segment
            // fails, both are released and the plain path is used.
            if (createSegment(fFull, bytes) && createSegment(fScratch, bytes)) {
                image->data = fFull.info.shmaddr;
                fFull.image = image;
                // The surface reads as black until the first grab.
                std::memset(fFull.info.shmaddr, 0, bytes);
                fSurface.data = reinterpret_cast<const std::uint8_t *>(fFull.info.shmaddr);
                fSurface.width = root.width();
                fSurface.height = root.height();
                fSurface.bytesPerRow = image->bytes_per_line;
                return true;
            }
            releaseSegment(fFull);
            releaseSegment(fScratch);
        }
        // data is cleared first so XDestroyImage frees only the image header.
        if (image) {
            image->data = nullptr;
            XDestroyImage(image);
        }
        // A lost server ends the reset instead of falling back to plain requests.
        if (fConnection.isBroken())
            return false;
    }

    // Plain image requests: the format is checked on every reply.
    fPlainBuffer.assign(static_cast<std::size_t>(root.width()) * static_cast<std::size_t>(root.height()) * 4u, 0);
    fSurface.data = fPlainBuffer.data();
    fSurface.width = root.width();
    fSurface.height = root.height();
    fSurface.bytesPerRow = root.width() * 4;
    return true;
}

// A null source means the pixels already sit in the surface (a full shared read), so only the
// opacity pass runs. For area (10,20,100,5) on a 1920-wide surface, row 0 starts at byte
// 20*7680+40 = 153640 and takes 400 bytes.
void X11Grabber::copyIn(const std::uint8_t *source, int sourceStride, const QRect &area)
{
    auto *base = const_cast<std::uint8_t *>(fSurface.data);
    const std::size_t rowBytes = static_cast<std::size_t>(area.width()) * 4u;
    for (int row = 0; row < area.height(); ++row) {
        std::uint8_t *target = base + static_cast<std::size_t>(area.y() + row) * static_cast<std::size_t>(fSurface.bytesPerRow)
                               + static_cast<std::size_t>(area.x()) * 4u;
        if (source)
            std::memcpy(target, source + static_cast<std::size_t>(row) * static_cast<std::size_t>(sourceStride), rowBytes);
        setOpaque(target, area.width());
    }
}

bool X11Grabber::grab(const QRect &wanted)
{
    if (!fSurface.data || fConnection.isBroken())
        return false;
    // The area is clipped to the surface; an area wholly outside it is a success with nothing
    // read.
    const QRect area = wanted.intersected(fSurface.rect());
    if (area.isEmpty())
        return true;
    return usesSharedMemory() ? grabShared(area) : grabPlain(area);
}

bool X11Grabber::grabShared(const QRect &area)
{
    Display *display = fConnection.display();
    const Window root = DefaultRootWindow(display);
    // A full-screen area is read straight into fFull, which is the surface, in one request.
    // Smaller areas go through fScratch and are copied in.
    if (area == fSurface.rect()) {
        if (!XShmGetImage(display, root, fFull.image, 0, 0, AllPlanes))
            return false;
        copyIn(nullptr, 0, area);
        return true;
    }
    const int screen = DefaultScreen(display);
    XImage *part = XShmCreateImage(display, DefaultVisual(display, screen),
                                   static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                   fScratch.info.shmaddr, &fScratch.info, static_cast<unsigned>(area.width()),
                                   static_cast<unsigned>(area.height()));
    if (!part)
        return false;
    const bool ok = XShmGetImage(display, root, part, area.x(), area.y(), AllPlanes);
    if (ok)
        copyIn(reinterpret_cast<const std::uint8_t *>(part->data), part->bytes_per_line, area);
    // The image only wraps the scratch segment, so its data is cleared before destruction to leave
    // that memory alone.
    part->data = nullptr;
    XDestroyImage(part);
    return ok;
}

bool X11Grabber::grabPlain(const QRect &area)
{
    Display *display = fConnection.display();
    XImage *image = XGetImage(display, DefaultRootWindow(display), area.x(), area.y(),
                              static_cast<unsigned>(area.width()), static_cast<unsigned>(area.height()),
                              AllPlanes, ZPixmap);
    if (!image)
        return false;
    // Plain replies arrive in the server's own format, so each one is checked. A row may be padded
    // beyond width*4, hence >= and the copy row by row.
    const bool ok = isBgr32(image) && image->width == area.width() && image->height == area.height()
                    && image->bytes_per_line >= area.width() * 4;
    if (ok)
        copyIn(reinterpret_cast<const std::uint8_t *>(image->data), image->bytes_per_line, area);
    // A plain image owns its data, which XDestroyImage frees along with it.
    XDestroyImage(image);
    return ok;
}

} // namespace kolvo::platform
