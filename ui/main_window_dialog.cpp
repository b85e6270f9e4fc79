/*
 * Runs a QMainWindow modally by reparenting it into a QDialog made on demand, laid out with no
 * margins and centred on the owner or the primary screen. showModal blocks in exec; closing the
 * window ends the wrapper with fResult, and detachFromDialog takes the window back out after exec
 * and in the destructor.
 */
#include "ui/main_window_dialog.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

TMainWindowDialog::TMainWindowDialog(QWidget *parent)
    : QMainWindow(parent)
{
}

TMainWindowDialog::~TMainWindowDialog()
{
    detachFromDialog();
    if (fDialog)
        fDialog->deleteLater();
}

QRect TMainWindowDialog::centredOn(const QRect &area, const QSize &size)
{
    // For an area from (0,0) to (99,99) and a size of 40x30: left = 49 - 19 = 30 and top = 49 - 14
    // = 35, so the rectangle spans 30..69 and 35..64.
    const int left = (area.left() + area.right()) / 2 - (size.width() - 1) / 2;
    const int top = (area.top() + area.bottom()) / 2 - (size.height() - 1) / 2;
    return QRect(QPoint(left, top), size);
}

int TMainWindowDialog::showModal()
{
    if (fDialog)
        return 0;
    QWidget *owner = parentWidget();
    QRect area;
    if (owner)
        area = owner->geometry();
    else if (QScreen *screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    const QRect place = centredOn(area, size());

    fDialog = new QDialog(owner);
    fDialog->setWindowTitle(windowTitle());
    fDialog->setGeometry(place);
    auto *layout = new QVBoxLayout(fDialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(this);
    show();
    fDialog->exec();
    // The dialog may be deleted with its parent while this window lives on.
    detachFromDialog();
    return fResult;
}

void TMainWindowDialog::detachFromDialog()
{
    // Acts only while the wrapper still exists and is still this window's parent.
    if (!fDialog || parentWidget() != fDialog.data())
        return;
    if (QLayout *layout = fDialog->layout())
        layout->removeWidget(this);
    hide();
    setParent(nullptr);
}

void TMainWindowDialog::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
    if (fDialog)
        fDialog->done(fResult);
}
