/*
 * Helpers the window tests share on the private X display. They keep one display name for the
 * whole run, search the X window tree for a viewable window by its _NET_WM_NAME title, and start a
 * tray process that counts as up once the tray selection has an owner. They also give both ends of
 * an IPC tray link and build a status record with many sessions. findWindowByTitle and
 * TrayHost::start each open their own Xlib connection to uiDisplay() and close it again, so the
 * test main must set the name first. TrayPeer's receive callback may run off the test thread, so
 * the messages it keeps sit behind a mutex and are read out as a copy.
 */
#include "panel_test_env.h"

#include "test_env.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <X11/Xlib.h>

namespace kolvo::test {

namespace {
// Milliseconds that start() polls for a tray manager to take the tray selection once the process
// is running.
constexpr int TrayUpMs = 10000;
}

// A function-local static, so every caller reads and writes the same string; the test main assigns
// it before any helper opens the display.
QString &uiDisplay()
{
    static QString display;
    return display;
}

namespace {

// Gives the window's UTF-8 name, or an empty string when the property cannot be read.
QString windowTitle(Display *display, Window window)
{
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    QString title;
    // The length argument counts 32-bit units, so up to 4096 bytes of title are fetched; for an
    // 8-bit UTF8_STRING, count is the byte length handed to fromUtf8.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data) {
        title = QString::fromUtf8(reinterpret_cast<const char *>(data), int(count));
        XFree(data);
    }
    return title;
}

// Depth-first search that checks parent itself before its children and stops at the first match;
// gives 0 when nothing matches.
Window findIn(Display *display, Window parent, const QString &title)
{
    if (windowTitle(display, parent) == title)
        return parent;
    Window root = 0;
    Window up = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    // A failed query, for example on a window that has just gone away, ends only this branch, and
    // the caller's loop goes on with the next sibling.
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i)
        found = findIn(display, children[i], title);
    // children can be null when the window has no children.
    if (children)
        XFree(children);
    return found;
}

} // namespace

// A fresh connection shows the server's current tree, apart from Qt's own connection. Only a
// mapped, viewable match fills the result; otherwise id stays 0 and area stays empty.
FoundWindow findWindowByTitle(const QString &title)
{
    FoundWindow result;
    Display *display = XOpenDisplay(uiDisplay().toLocal8Bit().constData());
    if (!display)
        return result;
    const Window root = DefaultRootWindow(display);
    const Window window = findIn(display, root, title);
    XWindowAttributes attributes{};
    if (window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        int x = 0;
        int y = 0;
        Window child = 0;
        // A window's own x and y are relative to its parent, so its origin is translated to root
        // coordinates; a window at 5,5 inside a frame at 100,50 gives 105,55.
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        result.id = window;
        result.area = QRect(x, y, attributes.width, attributes.height);
    }
    XCloseDisplay(display);
    return result;
}

// Gives the process 3 seconds to exit after terminate, then kills it and waits up to 3 more
// seconds.
TrayHost::~TrayHost()
{
    if (fProcess.state() != QProcess::NotRunning) {
        fProcess.terminate();
        if (!fProcess.waitForFinished(3000)) {
            fProcess.kill();
            fProcess.waitForFinished(3000);
        }
    }
}

bool TrayHost::start()
{
    // The tray's stderr goes to the test's stderr so its complaints show in the log.
    fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fProcess.start(QStringLiteral("trayer"),
                   {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                    QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                    QStringLiteral("--height"), QStringLiteral("24")});
    // A program that cannot be started within 5 seconds makes start() fail.
    if (!fProcess.waitForStarted(5000))
        return false;
    Display *display = XOpenDisplay(uiDisplay().toLocal8Bit().constData());
    if (!display)
        return false;
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    // A running process is not enough, because the tray manager takes the selection some time
    // after it starts. This polls until screen 0's tray selection has any owner, or until TrayUpMs
    // has passed.
    const bool owned = waitFor([&] { return XGetSelectionOwner(display, selection) != None; }, TrayUpMs);
    XCloseDisplay(display);
    return owned;
}

// The listening end (false). Each message is unserialized, and its code and string_param are
// appended under the lock.
TrayPeer::TrayPeer()
    : IpcPeer(false, [this](TIpcChannel &, int code, QByteArray &data) {
          TMyMessage msg;
          msg.unSerialize(data);
          QMutexLocker lock(&fLock);
          fReceived.emplace_back(code, msg.string_param);
      })
{
}

TrayPeer::~TrayPeer()
{
    // Closing here, in the derived destructor, stops the channel before fLock and fReceived are
    // destroyed; the base destructor only runs after they are gone.
    close();
}

// The copy is taken under the lock, so the caller can iterate it while more messages arrive.
std::vector<std::pair<int, QString>> TrayPeer::received()
{
    QMutexLocker lock(&fLock);
    return fReceived;
}

void TrayPeer::send(int code, const QString &text)
{
    TMyMessage msg;
    msg.code = code;
    msg.string_param = text;
    fManager.sendMsg(&msg);
}

// The connecting end (true) connects at once, so a TrayPeer must already be listening on name.
TrayLink::TrayLink(const QString &name)
    : IpcPeer(true)
{
    connectTo(name);
}

// Session i gets id {si}, IP 127.0.0.(i+1), and a direct connection when i is even. Sessions 0, 3,
// 6 and so on get a screen mode, so 45 sessions carry 15 modes.
ManySessions::ManySessions(int count, int nameLength)
{
    record.fRelixSettings.fRelixId = QStringLiteral("123456789012");
    record.fEnabled = true;
    record.fConnected = true;
    record.fAgentPwd = QStringLiteral("x7Kp2mQ9");
    for (int i = 0; i < count; ++i) {
        auto *session = new THostSession;
        session->fId = QStringLiteral("{s%1}").arg(i);
        session->fIsDirectConnection = i % 2 == 0;
        session->fIp = QStringLiteral("127.0.0.%1").arg(i + 1);
        // Only session 0 takes the long name, made of nameLength 'w's; with nameLength 0 it is
        // "device-0".
        session->fPeerVersion.fDeviceName = i == 0 && nameLength > 0 ? QString(nameLength, QLatin1Char('w'))
                                                                     : QStringLiteral("device-%1").arg(i);
        if (i % 3 == 0) {
            // A deque keeps earlier elements in place as more are added, so a mode handed to an
            // earlier session does not move.
            modes.emplace_back();
            modes.back().fMode = 1;
            session->addSessionMode(modes.back());
        }
        record.addSession(*session);
    }
}

} // namespace kolvo::test
