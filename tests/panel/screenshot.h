#pragma once
// Pictures of windows for people to look at: written to
// build/<flavour>/screenshots, or to $KOLVO_SCREENSHOT_DIR when set.

#include <QString>

class QWidget;

namespace kolvo::test {

QString screenshotDir();

// The screen as the X server shows it around the window, marginPx on each
// side, saved as name.png. A window that no window manager placed is moved
// off the screen's corner first, so that its margin is on the picture too.
bool takeScreenshot(QWidget *window, const QString &name, int marginPx = 12);
// The whole screen, for pictures that must show its edges too.
bool takeScreenPicture(const QString &name);

} // namespace kolvo::test
