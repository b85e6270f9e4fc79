// Tried as a new user would: the service started as the README's run
// command does (its own display, nothing else), the access password set
// with the password tool, then the test Viewer's program looks at the
// screen and types into a window, all through their command lines.

#include "screen_fixture.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>

#include "x11_client.h"

using kolvo::test::ScreenFixture;
using kolvo::test::waitFor;
using kolvo::test::X11Client;

namespace {

// Each tool and Viewer run gets this long to start and again to finish. The input test also uses
// it as the bound for each wait. When a run times out, runViewer reports exit code -1.
constexpr int ToolMs = 30000;
// This password is set through the password tool and then used to log on. It has spaces, so it
// must travel as a single argument.
const QString UserPassword = QStringLiteral("my new password");

// exitCode stays -1 when the program did not start, did not finish within ToolMs, or crashed; out
// is then empty.
struct ToolRun
{
    int exitCode = -1;
    QString out;
};

} // namespace

class NewUser : public ScreenFixture
{
protected:
    void SetUp() override
    {
        // The password tool runs against the service, so the service has to be up before the tool
        // starts.
        startRealScreenService();
        // The README's way of choosing the access password, while it runs.
        QProcess tool;
        tool.setProcessEnvironment(fEnv.environment());
        tool.start(QStringLiteral(KOLVO_PASSWORD_TOOL), {QStringLiteral("set")});
        ASSERT_TRUE(tool.waitForStarted(ToolMs));
        // The password goes to the tool's stdin, ended by a newline. Closing the write channel
        // then tells the tool its input is over, so it can finish.
        tool.write((UserPassword + QStringLiteral("\n")).toUtf8());
        tool.closeWriteChannel();
        ASSERT_TRUE(tool.waitForFinished(ToolMs));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();

        const ToolRun logon = runViewer({QStringLiteral("logon"), UserPassword});
        ASSERT_EQ(logon.exitCode, 0) << logon.out.toStdString();
        // Logon must print exactly three words, and the second and third become the session. For
        // example, "x A B\n" gives the session (A, B); trimmed() drops the newline.
        const QStringList words = logon.out.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        ASSERT_EQ(words.size(), 3);
        fSession = {words[1], words[2].trimmed()};
    }

    ToolRun runViewer(const QStringList &args)
    {
        QProcess p;
        p.setProcessEnvironment(fEnv.environment());
        // The port option always comes before the command and its own arguments.
        p.start(QStringLiteral(KOLVO_TEST_VIEWER_EXE), QStringList{QStringLiteral("-port"), QString::number(fPort)} + args);
        ToolRun r;
        if (p.waitForStarted(ToolMs) && p.waitForFinished(ToolMs)) {
            // A crash counts as -1, so a check for exit code 0 fails on it.
            r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
            r.out = QString::fromUtf8(p.readAllStandardOutput());
        } else {
            // Killing the program and waiting for it keeps the QProcess from being destroyed while
            // it still runs.
            p.kill();
            p.waitForFinished();
        }
        return r;
    }

    QStringList sessionWords() const { return {fSession.first, fSession.second}; }

    std::pair<QString, QString> fSession;
};

TEST_F(NewUser, ScreenCommandWritesAPictureShowingAWindow)
{
    X11Client x(display());
    const QRect window(400, 250, 200, 150);
    ASSERT_TRUE(x.showWindow(window, 0x2050E0));
    const QString png = fEnv.root() + QStringLiteral("/screen.png");
    const ToolRun r = runViewer(QStringList{QStringLiteral("screen")} + sessionWords() + QStringList{png});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    // The Viewer's output must name the screen size.
    EXPECT_TRUE(r.out.contains(QStringLiteral("1280x800"))) << r.out.toStdString();
    QImage picture;
    ASSERT_TRUE(picture.load(png, "PNG"));
    ASSERT_EQ(picture.size(), QSize(RealWidth, RealHeight));
    // Two colours count as close when each channel differs by less than 40.
    const auto near = [](QRgb a, QRgb b) {
        return qAbs(qRed(a) - qRed(b)) < 40 && qAbs(qGreen(a) - qGreen(b)) < 40 && qAbs(qBlue(a) - qBlue(b)) < 40;
    };
    // QImage pixels carry an opaque alpha byte, hence the 0xFF prefix on the window's colour.
    EXPECT_TRUE(near(picture.pixel(window.center()), 0xFF2050E0)) << std::hex << picture.pixel(window.center());
    // A point 20 px up and left of the window lies outside it and must not match, so a picture
    // filled with the window's colour fails the test.
    EXPECT_FALSE(near(picture.pixel(window.topLeft() - QPoint(20, 20)), 0xFF2050E0));
}

TEST_F(NewUser, InputCommandTypesIntoALineEditAfterAClick)
{
    QProcess window;
    QProcessEnvironment env = fEnv.environment();
    // The line-edit window runs on the service's display through xcb, with no session bus address
    // in its environment.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display()));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    window.setProcessEnvironment(env);
    window.start(QStringLiteral(KOLVO_LINE_EDIT_WINDOW_EXE), {QStringLiteral("300"), QStringLiteral("200")});
    auto end = qScopeGuard([&] {
        if (window.state() != QProcess::NotRunning) {
            window.kill();
            window.waitForFinished();
        }
    });
    QByteArray out;
    ASSERT_TRUE(waitFor(
        [&] {
            window.waitForReadyRead(50);
            out += window.readAllStandardOutput();
            // The loop also stops if the window exits early, so the next check can report its
            // stderr.
            return out.contains('\n') || window.state() == QProcess::NotRunning;
        },
        ToolMs));
    const QRegularExpressionMatch shown =
        QRegularExpression(QStringLiteral("^shown (\\d+) (\\d+)")).match(QString::fromUtf8(out));
    ASSERT_TRUE(shown.hasMatch()) << out.toStdString() << window.readAllStandardError().toStdString();

    // The click goes to the centre the window reported; for example, "shown 450 262" becomes
    // "click:450,262", followed by the text.
    const QString click = QStringLiteral("click:%1,%2").arg(shown.captured(1), shown.captured(2));
    const ToolRun r = runViewer(QStringList{QStringLiteral("input")} + sessionWords()
                         + QStringList{click, QStringLiteral("text:h\u00E9llo")});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    // The worker injects what the Viewer sent after the Viewer is done.
    EXPECT_TRUE(waitFor(
        [&] {
            window.waitForReadyRead(50);
            out += window.readAllStandardOutput();
            return QString::fromUtf8(out).contains(QStringLiteral("typed: h\u00E9llo\n"));
        },
        ToolMs))
        << out.toStdString();

    // SIGTERM makes the window's poll close it, and the last window closing prints the final
    // "text:" line.
    window.terminate();
    ASSERT_TRUE(window.waitForFinished(ToolMs));
    out += window.readAllStandardOutput();
    EXPECT_TRUE(QString::fromUtf8(out).contains(QStringLiteral("text: h\u00E9llo\n"))) << out.toStdString();
}
