// "-config" as a real process on the private display: the pointer moves
// into the window and clicks it through XTest, and once the window has the
// input focus, Enter (OK) or Escape (Cancel) ends the role; only OK saves;
// the role ends right after its window closes and a new "-config" started
// at that moment shows its window.

#include "panel_test_env.h"
#include "test_env.h"

#include "host/records/host_opt.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

// X11 last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kolvo::test;

namespace {

constexpr int WindowUpMs = 20000;
constexpr int ExitMs = 15000;
// The role winds down this soon after its window has gone (about half a
// second asked, with room for the sanitizers on a busy machine).
constexpr int EndAfterCloseMs = 1000;
constexpr int AgainUpMs = 4000;
const QString Title = QStringLiteral("Kolvo Host - Configuration");

class XDisplay
{
public:
    XDisplay() : fDisplay(XOpenDisplay(uiDisplay().toLocal8Bit().constData())) {}
    ~XDisplay()
    {
        if (fDisplay)
            XCloseDisplay(fDisplay);
    }
    void click(const QPoint &where)
    {
        XTestFakeMotionEvent(fDisplay, -1, where.x(), where.y(), CurrentTime);
        XTestFakeButtonEvent(fDisplay, 1, True, CurrentTime);
        XTestFakeButtonEvent(fDisplay, 1, False, CurrentTime);
        XSync(fDisplay, False);
    }
    unsigned long focus()
    {
        Window w = 0;
        int revert = 0;
        XGetInputFocus(fDisplay, &w, &revert);
        return w;
    }
    void key(KeySym sym)
    {
        const KeyCode code = XKeysymToKeycode(fDisplay, sym);
        XTestFakeKeyEvent(fDisplay, code, True, CurrentTime);
        XTestFakeKeyEvent(fDisplay, code, False, CurrentTime);
        XSync(fDisplay, False);
    }
    Display *fDisplay;
};

QProcessEnvironment roleEnvironment(const IsolatedEnv &env)
{
    QProcessEnvironment roleEnv = env.environment();
    roleEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    roleEnv.insert(QStringLiteral("DISPLAY"), uiDisplay());
    roleEnv.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return roleEnv;
}

// Clicks the window's dashboard title (a spot that takes no action) and
// waits until it has the input focus.
bool focus(XDisplay &x, const FoundWindow &window)
{
    x.click(window.area.topLeft() + QPoint(window.area.width() / 2, 20));
    return waitFor([&] { return x.focus() == window.id; }, 5000);
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(ConfigProcess, EnterSavesAndEscapeCancels)
{
    const struct
    {
        const char *what;
        KeySym key;
        bool saves;
    } cases[] = {{"Enter", XK_Return, true}, {"Escape", XK_Escape, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedEnv env;
        ASSERT_TRUE(QDir().mkpath(env.settingsDir()));
        const QString path = env.settingsDir() + QStringLiteral("/host_settings.xml");
        {
            // A stored port the records read as the default: OK writes it back as 5650.
            THostOpt opt(path);
            opt.fGeneral.fPort = 0;
            opt.fSecurity.fUserPermissionsInterval = 7500;
            ASSERT_TRUE(opt.save(true));
        }
        const QByteArray before = bytesOf(path);
        RoleProcess role;
        ASSERT_TRUE(role.start({QStringLiteral("-config")}, roleEnvironment(env)));
        FoundWindow window;
        ASSERT_TRUE(waitFor([&] { return (window = findWindowByTitle(Title)).id != 0; }, WindowUpMs))
            << role.standardError().toStdString();

        XDisplay x;
        ASSERT_NE(x.fDisplay, nullptr);
        ASSERT_TRUE(focus(x, window));
        x.key(c.key);
        ASSERT_TRUE(role.waitForExit(ExitMs)) << role.standardError().toStdString();
        EXPECT_EQ(role.exitCode(), 0) << role.standardError().toStdString();
        EXPECT_FALSE(role.crashed());
        EXPECT_FALSE(role.standardError().contains(QStringLiteral("runtime error")));
        if (c.saves) {
            THostOpt stored(path);
            ASSERT_EQ(stored.loadFile(), TOptBase::TLoadResult::Loaded);
            EXPECT_NE(bytesOf(path), before);
            EXPECT_TRUE(bytesOf(path).contains("<port>5650</port>"));
            EXPECT_EQ(stored.fSecurity.fUserPermissionsInterval, 7000);
        } else {
            EXPECT_EQ(bytesOf(path), before);
        }
    }
}

TEST(ConfigProcess, EndsRightAfterItsWindowClosesAndANewOneShowsAtOnce)
{
    const struct
    {
        const char *what;
        KeySym key;
    } cases[] = {{"OK", XK_Return}, {"Cancel", XK_Escape}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedEnv env;
        ASSERT_TRUE(QDir().mkpath(env.settingsDir()));
        const QProcessEnvironment roleEnv = roleEnvironment(env);
        RoleProcess first;
        ASSERT_TRUE(first.start({QStringLiteral("-config")}, roleEnv));
        FoundWindow window;
        ASSERT_TRUE(waitFor([&] { return (window = findWindowByTitle(Title)).id != 0; }, WindowUpMs))
            << first.standardError().toStdString();
        // Older than one heartbeat of its marker, as a window a user works in.
        QThread::msleep(2500);
        XDisplay x;
        ASSERT_NE(x.fDisplay, nullptr);
        ASSERT_TRUE(focus(x, window));
        x.key(c.key);
        ASSERT_TRUE(waitFor([&] { return findWindowByTitle(Title).id == 0; }, ExitMs));
        QElapsedTimer sinceClosed;
        sinceClosed.start();

        // "Settings" chosen again at once.
        RoleProcess second;
        QElapsedTimer sinceStarted;
        sinceStarted.start();
        ASSERT_TRUE(second.start({QStringLiteral("-config")}, roleEnv));
        ASSERT_TRUE(first.waitForExit(ExitMs));
        EXPECT_LT(sinceClosed.elapsed(), EndAfterCloseMs);
        EXPECT_EQ(first.exitCode(), 0) << first.standardError().toStdString();

        FoundWindow again;
        EXPECT_TRUE(waitFor([&] { return (again = findWindowByTitle(Title)).id != 0; }, WindowUpMs))
            << second.standardError().toStdString();
        // Not after a liveness test of the old marker (5 s) or never.
        EXPECT_LT(sinceStarted.elapsed(), AgainUpMs);
        EXPECT_TRUE(second.isRunning());
        if (again.id != 0) {
            ASSERT_TRUE(focus(x, again));
            x.key(XK_Escape);
        }
        EXPECT_TRUE(second.waitForExit(ExitMs));
        EXPECT_EQ(second.exitCode(), 0) << second.standardError().toStdString();
    }
}
