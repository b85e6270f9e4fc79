#pragma once
// Driving modal dialogs from a test: exec() blocks the test's own call, so
// whatever the dialog should meet (clicks, typing, a message box to read and
// close) is queued beforehand and runs from a timer inside the dialog's
// event loop. Also pictures of a window for a person to look at.

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace kolvo::test {

constexpr int DialogWaitMs = 10000;

// The first shown top-level window of type T; null when none.
template <typename T>
T *shownWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        T *t = qobject_cast<T *>(w);
        if (t && t->isVisible())
            return t;
    }
    return nullptr;
}

// Runs act once on the first top-level window of type T that is shown
// within ms, from a timer of this thread. The watch lasts as long as the
// caller keeps what this returns (a forgotten one never meets a later
// window); ran turns true when act ran, and shownAfterMs says how long after
// the call the window was found.
struct Watch
{
    bool ran = false;
    qint64 shownAfterMs = -1;
};

template <typename T>
[[nodiscard]] std::shared_ptr<Watch> whenShown(std::function<void(T *)> act, int ms = DialogWaitMs)
{
    auto watch = std::make_shared<Watch>();
    std::weak_ptr<Watch> weak = watch;
    auto *timer = new QTimer(QApplication::instance());
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        std::shared_ptr<Watch> kept = weak.lock();
        T *window = kept ? shownWindow<T>() : nullptr;
        if (kept && !window && clock->elapsed() < ms)
            return;
        timer->stop();
        timer->deleteLater();
        if (!window)
            return;
        kept->ran = true;
        kept->shownAfterMs = clock->elapsed();
        act(window);
    });
    timer->start();
    return watch;
}

// What a message box said; the box is watched while this is kept.
struct BoxSeen
{
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::shared_ptr<Watch> watch;
};

// Reads the next message box and closes it with button.
[[nodiscard]] inline std::shared_ptr<BoxSeen> answerBox(QMessageBox::StandardButton button = QMessageBox::Ok)
{
    auto seen = std::make_shared<BoxSeen>();
    std::weak_ptr<BoxSeen> weak = seen;
    seen->watch = whenShown<QMessageBox>([weak, button](QMessageBox *box) {
        std::shared_ptr<BoxSeen> s = weak.lock();
        if (!s)
            return;
        s->seen = true;
        s->title = box->windowTitle();
        s->text = box->text();
        s->icon = box->icon();
        if (QAbstractButton *b = box->button(button))
            b->click();
        else
            box->reject();
    });
    return seen;
}

inline QPushButton *okButton(QDialogButtonBox *box)
{
    return box->button(QDialogButtonBox::Ok);
}

inline QPushButton *cancelButton(QDialogButtonBox *box)
{
    return box->button(QDialogButtonBox::Cancel);
}

} // namespace kolvo::test
