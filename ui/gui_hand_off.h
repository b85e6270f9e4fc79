#pragma once
// How a settings-IPC reply reaches a window: the settings client reports it
// in its channel's thread, and the window handles it in its GUI thread.

#include <QByteArray>
#include <QMetaObject>

namespace kolvo::ui {

// Queues aHandler(aMsgCode, copy of aMsgData) on aWindow's thread. It never
// waits for the GUI thread, which may itself be waiting for the channel
// thread (at teardown); the copy of the bytes is the GUI thread's own; the
// queued call dies with the window; and once the window has blocked its
// signals (its first step when it goes) nothing more is queued.
template <typename Window>
void handOffToGui(Window *aWindow, void (Window::*aHandler)(int, const QByteArray &), int aMsgCode,
                  const QByteArray &aMsgData)
{
    if (aWindow->signalsBlocked())
        return;
    const QByteArray data = aMsgData;
    QMetaObject::invokeMethod(
        aWindow, [aWindow, aHandler, aMsgCode, data] { (aWindow->*aHandler)(aMsgCode, data); },
        Qt::QueuedConnection);
}

} // namespace kolvo::ui
