#pragma once
// A plain X client for the tests: a window at a known place that paints and
// records the input events it receives.

#include <QRect>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

namespace kolvo::test {

class X11Client
{
public:
    explicit X11Client(const std::string &display)
        : fDisplay(XOpenDisplay(display.c_str()))
    {
    }

    ~X11Client()
    {
        if (fDisplay)
            XCloseDisplay(fDisplay);
    }

    X11Client(const X11Client &) = delete;
    X11Client &operator=(const X11Client &) = delete;

    Display *display() const { return fDisplay; }
    Window window() const { return fWindow; }

    // Maps a window filled with rgb at area and waits until it is shown.
    bool showWindow(const QRect &area, unsigned long rgb, long inputMask = 0)
    {
        XSetWindowAttributes attributes = {};
        attributes.background_pixel = rgb;
        attributes.override_redirect = True;
        attributes.event_mask = StructureNotifyMask | ExposureMask | inputMask;
        fWindow = XCreateWindow(fDisplay, DefaultRootWindow(fDisplay), area.x(), area.y(),
                                static_cast<unsigned>(area.width()), static_cast<unsigned>(area.height()), 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(fDisplay, fWindow);
        XFlush(fDisplay);
        return waitForEvent([](const XEvent &e) { return e.type == Expose; }, 5000);
    }

    void fill(const QRect &area, unsigned long rgb)
    {
        GC gc = XCreateGC(fDisplay, fWindow, 0, nullptr);
        XSetForeground(fDisplay, gc, rgb);
        XFillRectangle(fDisplay, fWindow, gc, area.x(), area.y(), static_cast<unsigned>(area.width()),
                       static_cast<unsigned>(area.height()));
        XFreeGC(fDisplay, gc);
        XFlush(fDisplay);
    }

    void focus()
    {
        XSetInputFocus(fDisplay, fWindow, RevertToParent, CurrentTime);
        XSync(fDisplay, False);
    }

    // Reads events until match accepts one or ms pass; keeps what it read.
    bool waitForEvent(const std::function<bool(const XEvent &)> &match, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(fDisplay) > 0) {
                XEvent event;
                XNextEvent(fDisplay, &event);
                if (event.type == MappingNotify)
                    XRefreshKeyboardMapping(&event.xmapping);
                fEvents.push_back(event);
                if (match(event))
                    return true;
            }
            ::usleep(2000);
        }
        return false;
    }

    // Every event read so far of the given type.
    std::vector<XEvent> events(int type) const
    {
        std::vector<XEvent> out;
        for (const XEvent &e : fEvents) {
            if (e.type == type)
                out.push_back(e);
        }
        return out;
    }

    void clearEvents() { fEvents.clear(); }

    // The keysym and text the key event stands for, as the client sees it.
    static KeySym keysymOf(XEvent event, std::string *text = nullptr)
    {
        char buffer[16] = {};
        KeySym keysym = NoSymbol;
        const int n = XLookupString(&event.xkey, buffer, sizeof(buffer), &keysym, nullptr);
        if (text)
            text->assign(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
        return keysym;
    }

private:
    Display *fDisplay;
    Window fWindow = 0;
    std::vector<XEvent> fEvents;
};

} // namespace kolvo::test
