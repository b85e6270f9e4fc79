#pragma once
// One Xlib connection, used by one thread. Protocol errors on it are
// recorded instead of ending the process, and a broken connection (server
// gone) only marks it broken: every later use is a harmless no-op.

#include <QRect>

#include <atomic>
#include <memory>

typedef struct _XDisplay Display;

namespace kolvo::platform {

class X11Connection
{
public:
    // Null when the display cannot be opened. name null means $DISPLAY.
    static std::unique_ptr<X11Connection> open(const char *name = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection &) = delete;
    X11Connection &operator=(const X11Connection &) = delete;

    Display *display() const { return fDisplay; }
    bool isBroken() const { return fBroken.load(); }

    // Forgets earlier protocol errors.
    void clearError();
    // Waits until the server handled every request sent so far and returns
    // the first protocol error code since clearError (0: none). A broken
    // connection reports an error too.
    int syncAndTakeError();

    // The root window's size; empty when it cannot be read.
    QRect rootRect();

    // Called by the error handlers.
    void markBroken() { fBroken = true; }
    void recordError(int code);

private:
    explicit X11Connection(Display *display);

    Display *fDisplay;
    std::atomic<bool> fBroken{false};
    std::atomic<int> fError{0};
};

// A connection kept for the calling thread, opened again after it broke;
// null when no display can be opened.
X11Connection *threadConnection();

} // namespace kolvo::platform
