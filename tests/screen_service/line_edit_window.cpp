// kolvo-line-edit-window X Y: a small window at (X, Y) on the display of
// $DISPLAY with a button that has the focus and a line edit below it, for
// trying input as a user would: a click must put the cursor into the line
// edit before typing reaches it. Says "shown CX CY" on stdout (the line
// edit's centre on the screen) once the window is active, its text as
// "typed: ..." at every change (typed input lands some time after the Viewer
// sent it), and as "text: ..." when it closes (on SIGTERM or SIGINT).

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<bool> gStop{false};

void onSignal(int)
{
    gStop = true;
}

constexpr int PollMs = 50;

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    QWidget window(nullptr, Qt::FramelessWindowHint);
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton(QStringLiteral("Start"), &window);
    auto *edit = new QLineEdit(&window);
    layout->addWidget(button);
    layout->addWidget(edit);
    window.setGeometry(args.at(1).toInt(), args.at(2).toInt(), 300, 100);
    window.show();
    window.activateWindow();
    button->setFocus();

    bool said = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!said && window.isActiveWindow() && button->hasFocus()) {
            said = true;
            const QPoint centre = edit->mapToGlobal(edit->rect().center());
            std::printf("shown %d %d\n", centre.x(), centre.y());
            std::fflush(stdout);
        }
        if (gStop)
            window.close();
    });
    QObject::connect(edit, &QLineEdit::textChanged, [](const QString &text) {
        std::printf("typed: %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    QObject::connect(&app, &QApplication::lastWindowClosed, [&] {
        std::printf("text: %s\n", edit->text().toUtf8().constData());
        std::fflush(stdout);
    });
    poll.start(PollMs);
    return app.exec();
}
