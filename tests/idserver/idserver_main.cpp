// kolvo-test-idserver: the fake ID server on the command line, for trying a
// service by hand. Listens on 127.0.0.1 only.
//   kolvo-test-idserver [-port P] [-viewer-port-file FILE]
// Prints the control and Viewer-facing ports, then every registration.

#include "fake_id_server.h"

#include <QCoreApplication>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace {
volatile std::sig_atomic_t gStop = 0;
void onSignal(int)
{
    gStop = 1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    quint16 port = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QStringLiteral("-port") && i + 1 < args.size()) {
            port = quint16(args.at(++i).toUInt());
        } else {
            std::fputs("usage: kolvo-test-idserver [-port P]\n", stderr);
            return 2;
        }
    }
    kolvo::idserver::FakeIdServer server;
    const quint16 control = server.listenControl(QStringLiteral("127.0.0.1"), port);
    const quint16 viewer = server.listenViewer();
    if (control == 0 || viewer == 0) {
        std::fputs("cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    std::printf("control port %u, viewer port %u\n", unsigned(control), unsigned(viewer));
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    int shown = 0;
    while (!gStop) {
        const auto regs = server.registrations();
        for (; shown < regs.size(); ++shown)
            std::printf("registration at %lld ms, %s\n", regs.at(shown).atMs,
                        regs.at(shown).msg.stringParam2.isEmpty() ? "no PIN proof" : "with a PIN proof");
        std::fflush(stdout);
        QThread::msleep(200);
    }
    server.stop();
    return 0;
}
