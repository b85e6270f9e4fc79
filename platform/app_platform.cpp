/*
 * Turns SIGTERM, SIGINT and SIGHUP into a quit of the Qt event loop. The handler only writes a
 * byte into a socket pair; a notifier on the other end drains it and calls quit.
 */
#include "platform/app_platform.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kolvo::platform {

namespace {
int gSignalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe calls here: the event loop does the rest.
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}
} // namespace

void hideDockIcon() {}

bool quitOnTerminationSignals(QCoreApplication *app)
{
    if (!app)
        return false;
    // A second call reuses the pair and adds another notifier.
    if (gSignalPipe[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) != 0)
            return false;
    }
    auto *notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app]() {
        char buf[16];
        while (::read(gSignalPipe[0], buf, sizeof(buf)) > 0) {
        }
        app->quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by these signals resume.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    return true;
}

} // namespace kolvo::platform
