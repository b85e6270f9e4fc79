/*
 * Saves PNG pictures from the primary screen into a directory taken from the environment or the
 * build tree, creating it on each call. Each capture first waits SettleMs for the X server to
 * draw. A window capture takes its frame plus a margin, and a screen capture takes everything.
 */
#include "screenshot.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

namespace kolvo::test {

namespace {
// Lets the X server draw what the window just changed.
constexpr int SettleMs = 300;
} // namespace

QString screenshotDir()
{
    QString dir = qEnvironmentVariable("KOLVO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral(KOLVO_BUILD_DIR "/screenshots");
    QDir().mkpath(dir);
    return dir;
}

bool takeScreenshot(QWidget *window, const QString &name, int marginPx)
{
    QTest::qWait(SettleMs);
    // Position 0,0 is treated as unplaced and moved by twice the margin; with a margin of 12 the
    // window goes to 24,24 and the picture starts at 12,12.
    if (window->pos() == QPoint(0, 0)) {
        window->move(2 * marginPx, 2 * marginPx);
        QTest::qWait(SettleMs);
    }
    const QRect area = window->frameGeometry().marginsAdded(QMargins(marginPx, marginPx, marginPx, marginPx));
    const QPixmap picture =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return picture.save(QDir(screenshotDir()).filePath(name + QStringLiteral(".png")));
}

bool takeScreenPicture(const QString &name)
{
    QTest::qWait(SettleMs);
    const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
    return picture.save(QDir(screenshotDir()).filePath(name + QStringLiteral(".png")));
}

} // namespace kolvo::test
