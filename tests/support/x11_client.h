#pragma once
// A plain X client for the tests: a window at a known place that paints and
// records the input events it receives, and looks at what the server holds
// (its picture, keys and buttons down, the pointer, the keyboard mapping).
// Include it after GoogleTest and Qt: Xlib's macros clash with their names.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

    // A window over the whole screen painted with a picture that changes
    // everywhere, so a blank or shifted decode cannot pass.
    bool paintPattern(const QSize &screen)
    {
        if (!showWindow(QRect(QPoint(0, 0), screen), 0x000000))
            return false;
        const int screenNumber = DefaultScreen(fDisplay);
        const int w = screen.width(), h = screen.height();
        XImage *image = XCreateImage(fDisplay, DefaultVisual(fDisplay, screenNumber),
                                     unsigned(DefaultDepth(fDisplay, screenNumber)), ZPixmap, 0,
                                     static_cast<char *>(std::malloc(std::size_t(w) * h * 4)), unsigned(w),
                                     unsigned(h), 32, 0);
        if (!image)
            return false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                XPutPixel(image, x, y,
                          (unsigned long)(((x * 255 / w) << 16) | ((y * 255 / h) << 8)
                                          | (((x / 32 + y / 32) % 2) ? 0xC0 : 0x30)));
        GC gc = XCreateGC(fDisplay, fWindow, 0, nullptr);
        XPutImage(fDisplay, fWindow, gc, image, 0, 0, 0, 0, unsigned(w), unsigned(h));
        XFreeGC(fDisplay, gc);
        XDestroyImage(image);
        XSync(fDisplay, False);
        return true;
    }

    // The X server's picture of the screen's top-left area of that size.
    QImage picture(const QSize &screen) const
    {
        QImage out(screen, QImage::Format_RGB32);
        XImage *image = XGetImage(fDisplay, DefaultRootWindow(fDisplay), 0, 0, unsigned(screen.width()),
                                  unsigned(screen.height()), AllPlanes, ZPixmap);
        if (!image)
            return out;
        for (int y = 0; y < screen.height(); ++y)
            for (int x = 0; x < screen.width(); ++x)
                out.setPixel(x, y, 0xff000000u | (uint32_t(XGetPixel(image, x, y)) & 0xffffffu));
        XDestroyImage(image);
        return out;
    }

    // Keycodes the server has down, for every client.
    std::vector<int> keysDown() const
    {
        XSync(fDisplay, False);
        char keys[32] = {};
        XQueryKeymap(fDisplay, keys);
        std::vector<int> out;
        for (int code = 0; code < 256; ++code) {
            if (keys[code / 8] & (1 << (code % 8)))
                out.push_back(code);
        }
        return out;
    }

    bool keyDown(KeySym keysym) const
    {
        const KeyCode code = XKeysymToKeycode(fDisplay, keysym);
        const std::vector<int> down = keysDown();
        return code && std::find(down.begin(), down.end(), int(code)) != down.end();
    }

    // The pointer on the root window and the button and modifier mask.
    QPoint pointer(unsigned *mask = nullptr) const
    {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned m = 0;
        XQueryPointer(fDisplay, DefaultRootWindow(fDisplay), &root, &child, &rx, &ry, &wx, &wy, &m);
        if (mask)
            *mask = m;
        return QPoint(rx, ry);
    }

    unsigned buttonsDown() const
    {
        unsigned mask = 0;
        pointer(&mask);
        return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }

    // NumLock's lock as the server keeps it for every client.
    bool numLock() const
    {
        XkbStateRec state = {};
        if (XkbGetState(fDisplay, XkbUseCoreKbd, &state) != Success)
            return false;
        return (state.locked_mods & XkbKeysymToModifiers(fDisplay, XK_Num_Lock)) != 0;
    }

    // Locks or unlocks NumLock as its key would; false when the keymap has
    // no NumLock modifier or the server did not take it.
    bool setNumLock(bool on)
    {
        const unsigned mask = XkbKeysymToModifiers(fDisplay, XK_Num_Lock);
        if (mask == 0 || !XkbLockModifiers(fDisplay, XkbUseCoreKbd, mask, on ? mask : 0))
            return false;
        XSync(fDisplay, False);
        return numLock() == on;
    }

    // Every keysym of every keycode, as the server maps them now.
    std::vector<KeySym> keyboardMapping() const
    {
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(fDisplay, &minCode, &maxCode);
        KeySym *map = XGetKeyboardMapping(fDisplay, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        if (!map)
            return {};
        std::vector<KeySym> out(map, map + (maxCode - minCode + 1) * perCode);
        XFree(map);
        return out;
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
