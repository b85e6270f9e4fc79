// "-config" as a real process on the private display: the pointer moves
// into the window and clicks it through XTest, and once the window has the
// input focus, Enter (OK) or Escape (Cancel) ends the role; only OK saves.

#include "panel_test_env.h"
#include "test_env.h"

#include "host/records/host_opt.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

// X11 last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kolvo::test;

namespace {

constexpr int WindowUpMs = 20000;
constexpr int ExitMs = 15000;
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
        QProcessEnvironment roleEnv = env.environment();
        roleEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        roleEnv.insert(QStringLiteral("DISPLAY"), uiDisplay());
        roleEnv.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        RoleProcess role;
        ASSERT_TRUE(role.start({QStringLiteral("-config")}, roleEnv));
        FoundWindow window;
        ASSERT_TRUE(waitFor([&] { return (window = findWindowByTitle(Title)).id != 0; }, WindowUpMs))
            << role.standardError().toStdString();

        XDisplay x;
        ASSERT_NE(x.fDisplay, nullptr);
        // The dashboard's title: a spot that takes no action on a click.
        x.click(window.area.topLeft() + QPoint(window.area.width() / 2, 20));
        ASSERT_TRUE(waitFor([&] { return x.focus() == window.id; }, 5000));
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
