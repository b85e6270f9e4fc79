#pragma once
// A main window (menu bar, tool bars) that runs modally: showModal wraps it
// in a dialog made on demand. The window usually lives on its caller's stack
// while the wrapper lives on the heap; the window is taken out of the
// wrapper before either can delete the other.

#include <QMainWindow>
#include <QPointer>
#include <QRect>

class QDialog;

class TMainWindowDialog : public QMainWindow
{
    Q_OBJECT
public:
    explicit TMainWindowDialog(QWidget *parent = nullptr);
    ~TMainWindowDialog() override;

    // Runs the wrapper modally and returns fResult; 0 at once when a run is
    // already under way.
    int showModal();

    // Where the wrapper goes: centred on the parent, or on the screen when
    // there is no parent.
    static QRect centredOn(const QRect &area, const QSize &size);

    QPointer<QDialog> fDialog;
    int fResult = 0;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void detachFromDialog();
};
