/*
 * Implements the X11 back end in two parts. The first is a frame source, run on its own thread by
 * makeThreadedDisplayStream, that learns of changes from XDamage events and root ConfigureNotify
 * events and reads the changed areas through X11Grabber. The second is a set of queries that use a
 * per-thread connection cached by display name. The frame source owns a private connection, made
 * in open() and dropped in close(), so the calls go open, then any number of drain and grab, then
 * close. Each query tries a second time when its cached connection turns out broken.
 */
#include "platform/x11_backend.h"

#include "platform/frame_source.h"
#include "platform/x11_connection.h"
#include "platform/x11_grabber.h"
#include "platform/x11_input_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <map>

namespace kolvo::platform {

namespace {

// Past this many changed rectangles one read of their bounding box is
// cheaper than a round trip for each.
constexpr int kMaxSeparateReads = 16;

// An empty name means $DISPLAY through threadConnection; any other name gets its own connection
// per thread, kept in the map and reopened once broken. A failed open leaves a null entry, so the
// next call tries again; null is returned meanwhile.
X11Connection *connectionFor(const std::string &name)
{
    if (name.empty())
        return threadConnection();
    thread_local std::map<std::string, std::unique_ptr<X11Connection>> connections;
    auto &connection = connections[name];
    if (connection && connection->isBroken())
        connection.reset();
    if (!connection)
        connection = X11Connection::open(name.c_str());
    return connection.get();
}

// Capture needs both extensions; the event and error bases found are discarded.
bool hasCaptureExtensions(Display *display)
{
    int event = 0, error = 0;
    return XDamageQueryExtension(display, &event, &error) && XFixesQueryExtension(display, &event, &error);
}

class X11FrameSource final : public FrameSource
{
public:
    explicit X11FrameSource(X11Options options)
        : fOptions(std::move(options))
    {
    }

    bool open() override
    {
        // An empty displayName becomes null, so Xlib falls back to $DISPLAY.
        fConnection = X11Connection::open(fOptions.displayName.empty() ? nullptr : fOptions.displayName.c_str());
        if (!fConnection)
            return false;
        Display *display = fConnection->display();
        int damageError = 0, fixesEvent = 0, fixesError = 0;
        // fDamageEventBase is kept so drain can recognise damage events. A false return leaves the
        // partial state for close() to release.
        if (!XDamageQueryExtension(display, &fDamageEventBase, &damageError)
            || !XFixesQueryExtension(display, &fixesEvent, &fixesError))
            return false;
        // The clients of these extensions announce their version before other requests; the
        // numbers returned are not used.
        int major = 0, minor = 0;
        XDamageQueryVersion(display, &major, &minor);
        XFixesQueryVersion(display, &major, &minor);

        fGrabber = std::make_unique<X11Grabber>(*fConnection, fOptions.allowSharedMemory);
        if (!fGrabber->reset())
            return false;
        // Clears earlier errors (and reinstalls the handler) so the sync below reports only errors
        // from the three requests that follow.
        fConnection->clearError();
        const Window root = DefaultRootWindow(display);
        // StructureNotifyMask brings the ConfigureNotify that drain uses to notice a resized
        // screen.
        XSelectInput(display, root, StructureNotifyMask);
        // XDamageReportNonEmpty sends one event when the damage turns non-empty; later changes
        // only add to the region until grab subtracts it, so drain only needs a flag.
        fDamage = XDamageCreate(display, root, XDamageReportNonEmpty);
        fRegion = XFixesCreateRegion(display, nullptr, 0);
        // open succeeds only if the server accepted the selection, damage and region without
        // error.
        return fConnection->syncAndTakeError() == 0;
    }

    // -1 before open or after close; waitFor then watches only its wake descriptor.
    int pollFd() const override { return fConnection ? ConnectionNumber(fConnection->display()) : -1; }

    News drain() override
    {
        if (fConnection->isBroken())
            return News::Lost;
        Display *display = fConnection->display();
        bool changed = false;
        // Reads only what is already queued, so drain never blocks. Broken is checked every turn
        // because Xlib calls on a lost server return at once.
        while (!fConnection->isBroken() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == fDamageEventBase + XDamageNotify) {
                changed = true;
            } else if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display)) {
                fResized = true;
                changed = true;
            }
        }
        if (fConnection->isBroken())
            return News::Lost;
        return changed ? News::Changed : News::Nothing;
    }

    bool grab(bool whole, std::vector<QRect> &changed, const DisplaySurface *&surface) override
    {
        if (fConnection->isBroken())
            return false;
        Display *display = fConnection->display();
        if (fResized) {
            fResized = false;
            // The grabber is rebuilt only when the size really differs. A fresh surface is zeroed,
            // so a whole frame follows. If the rebuild fails on a live connection, an empty change
            // list keeps the stream up without a delivery.
            if (fConnection->rootRect() != fGrabber->rect()) {
                if (!fGrabber->reset())
                    return !fConnection->isBroken() && reportUnreadable(changed, surface);
                whole = true;
            }
        }
        // Take (and clear) what the server gathered, also for a whole frame,
        // so that it does not come again.
        XDamageSubtract(display, fDamage, None, fRegion);
        int count = 0;
        XRectangle *boxes = XFixesFetchRegion(display, fRegion, &count);
        const QRect screen = fGrabber->rect();
        changed.clear();
        if (whole) {
            changed.push_back(screen);
        } else {
            for (int i = 0; i < count; ++i) {
                // Boxes are clipped to the surface; e.g. (1900,0,100,50) on a 1920-wide screen
                // becomes (1900,0,20,50), and boxes wholly outside are dropped.
                const QRect box = QRect(boxes[i].x, boxes[i].y, boxes[i].width, boxes[i].height).intersected(screen);
                if (!box.isEmpty())
                    changed.push_back(box);
            }
        }
        if (boxes)
            XFree(boxes);
        if (fConnection->isBroken())
            return false;

        bool ok = true;
        // With 17 boxes or more, one read of their union replaces the separate reads; with 16,
        // each box is read on its own.
        if (static_cast<int>(changed.size()) > kMaxSeparateReads) {
            QRect bounds;
            for (const QRect &box : changed)
                bounds |= box;
            ok = fGrabber->grab(bounds);
        } else {
            for (const QRect &box : changed)
                ok = fGrabber->grab(box) && ok;
        }
        if (fConnection->isBroken())
            return false;
        // A failed read still returns true, with a null surface; false is kept for a lost
        // connection, which the stream treats as the display going away.
        surface = ok ? &fGrabber->surface() : nullptr;
        return true;
    }

    void close() override
    {
        // Server objects are destroyed only on a live connection. The grabber goes before the
        // connection because it holds a reference to it.
        if (fConnection && !fConnection->isBroken()) {
            if (fDamage)
                XDamageDestroy(fConnection->display(), fDamage);
            if (fRegion)
                XFixesDestroyRegion(fConnection->display(), fRegion);
        }
        fDamage = 0;
        fRegion = 0;
        fGrabber.reset();
        fConnection.reset();
    }

private:
    bool reportUnreadable(std::vector<QRect> &changed, const DisplaySurface *&surface)
    {
        changed.clear();
        surface = nullptr;
        return true;
    }

    X11Options fOptions;
    std::unique_ptr<X11Connection> fConnection;
    std::unique_ptr<X11Grabber> fGrabber;
    int fDamageEventBase = 0;
    Damage fDamage = 0;
    XserverRegion fRegion = 0;
    bool fResized = false;
};

} // namespace

X11Backend::X11Backend(X11Options options)
    : fOptions(std::move(options))
{
}

QRect X11Backend::mainDisplayBounds()
{
    // A kept connection learns that its server went away only when used:
    // then one fresh try reaches a server that is there now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        X11Connection *connection = connectionFor(fOptions.displayName);
        // No openable display gives the same empty rect as no display.
        if (!connection)
            return QRect();
        const QRect rect = connection->rootRect();
        if (!connection->isBroken())
            return rect;
    }
    return QRect();
}

std::unique_ptr<DisplayStream> X11Backend::createDisplayStream(FrameHandler handler)
{
    // Each stream gets its own source with a copy of the options; the source's connection is made
    // on the stream thread when it opens.
    return makeThreadedDisplayStream(std::make_unique<X11FrameSource>(fOptions), std::move(handler));
}

std::unique_ptr<InputInjector> X11Backend::createInputInjector()
{
    return std::make_unique<X11InputInjector>(fOptions.displayName, inputRecordFolder());
}

bool X11Backend::releaseLeftoverInput(const std::string &folder)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        X11Connection *connection = connectionFor(fOptions.displayName);
        if (!connection)
            return false;
        // The same retry as mainDisplayBounds; false when no display can be opened or both tries
        // found the connection broken.
        const bool done = releaseLeftoverInputOn(*connection, folder);
        if (!connection->isBroken())
            return done;
    }
    return false;
}

bool X11Backend::isPermitted(Permission permission)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        X11Connection *connection = connectionFor(fOptions.displayName);
        if (!connection)
            return false;
        Display *display = connection->display();
        int event = 0, error = 0, major = 0, minor = 0;
        // On X11 a permission is the presence of the extensions doing the work: XDamage and XFixes
        // for capture, XTest for injecting input.
        const bool present = permission == Permission::ScreenCapture
                                 ? hasCaptureExtensions(display)
                                 : XTestQueryExtension(display, &event, &error, &major, &minor);
        if (!connection->isBroken())
            return present;
    }
    return false;
}

} // namespace kolvo::platform
