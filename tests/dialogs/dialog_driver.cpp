/*
 * Saves a PNG of a window plus a 12-pixel border after a 300 ms wait. It writes to
 * KOLVO_SCREENSHOT_DIR, or the build's screenshots folder, and returns false if the folder cannot
 * be made or the file cannot be saved.
 */
#include "dialog_driver.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>

namespace kolvo::test {

namespace {
constexpr int MarginPx = 12;
constexpr int SettleMs = 300;
} // namespace

bool takeScreenshot(QWidget *window, const QString &name)
{
    QTest::qWait(SettleMs);
    QString dir = qEnvironmentVariable("KOLVO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral(KOLVO_BUILD_DIR "/screenshots");
    if (!QDir().mkpath(dir))
        return false;
    const QRect area = window->frameGeometry().marginsAdded(QMargins(MarginPx, MarginPx, MarginPx, MarginPx));
    const QPixmap picture =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return picture.save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

} // namespace kolvo::test
