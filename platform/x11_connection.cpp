#include "platform/x11_connection.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace kolvo::platform {

namespace {

// Xlib's error handler is process-wide; ours serves our connections and
// hands the others to whichever handler was there before.
std::mutex gRegistryMutex;
std::map<Display *, X11Connection *> gConnections;
XErrorHandler gPreviousHandler = nullptr;

int onProtocolError(Display *display, XErrorEvent *event)
{
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        auto it = gConnections.find(display);
        if (it != gConnections.end()) {
            it->second->recordError(event->error_code);
            return 0;
        }
        previous = gPreviousHandler;
    }
    return previous ? previous(display, event) : 0;
}

XIOErrorHandler gPreviousIoHandler = nullptr;

// Xlib's default handler for a lost server ends the process; for our
// connections it only marks them broken (the exit handler below follows).
int onConnectionError(Display *display)
{
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        auto it = gConnections.find(display);
        if (it != gConnections.end()) {
            it->second->markBroken();
            return 0;
        }
        previous = gPreviousIoHandler;
    }
    return previous ? previous(display) : 0;
}

void installErrorHandler()
{
    // Someone (the GUI toolkit) may have replaced ours since: put it back.
    XErrorHandler current = XSetErrorHandler(onProtocolError);
    if (current != onProtocolError && current != nullptr)
        gPreviousHandler = current;
    XIOErrorHandler currentIo = XSetIOErrorHandler(onConnectionError);
    if (currentIo != onConnectionError && currentIo != nullptr)
        gPreviousIoHandler = currentIo;
}

// Called instead of exit() once the server is gone; the connection stays
// marked broken and Xlib returns from every later call at once.
void onConnectionLost(Display *display, void *user)
{
    static_cast<X11Connection *>(user)->markBroken();
}

} // namespace

std::unique_ptr<X11Connection> X11Connection::open(const char *name)
{
    Display *display = XOpenDisplay(name);
    if (!display)
        return nullptr;
    std::unique_ptr<X11Connection> connection(new X11Connection(display));
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        gConnections[display] = connection.get();
        installErrorHandler();
    }
    XSetIOErrorExitHandler(display, onConnectionLost, connection.get());
    return connection;
}

X11Connection::X11Connection(Display *display)
    : fDisplay(display)
{
}

X11Connection::~X11Connection()
{
    // Closing a broken display only frees memory: Xlib sends nothing then.
    XCloseDisplay(fDisplay);
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    // A connection opened meanwhile may have been given the same address.
    auto it = gConnections.find(fDisplay);
    if (it != gConnections.end() && it->second == this)
        gConnections.erase(it);
}

void X11Connection::recordError(int code)
{
    int expected = 0;
    fError.compare_exchange_strong(expected, code);
}

void X11Connection::clearError()
{
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        installErrorHandler();
    }
    fError = 0;
}

int X11Connection::syncAndTakeError()
{
    if (!isBroken())
        XSync(fDisplay, False);
    if (isBroken())
        return -1;
    return fError.exchange(0);
}

QRect X11Connection::rootRect()
{
    if (isBroken())
        return QRect();
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(fDisplay, DefaultRootWindow(fDisplay), &root, &x, &y, &width, &height,
                      &border, &depth)
        || isBroken())
        return QRect();
    return QRect(0, 0, static_cast<int>(width), static_cast<int>(height));
}

X11Connection *threadConnection()
{
    thread_local std::unique_ptr<X11Connection> connection;
    if (connection && connection->isBroken())
        connection.reset();
    if (!connection)
        connection = X11Connection::open();
    return connection.get();
}

} // namespace kolvo::platform
