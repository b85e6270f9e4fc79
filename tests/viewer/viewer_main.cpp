// kolvo-test-viewer: the test Viewer on the command line.
//   kolvo-test-viewer [-host H] -port P logon PASSWORD [SESSION_ID]
//   kolvo-test-viewer [-host H] -port P command SESSION_ID KEY_HEX NUMBER [PARAM...]
//   kolvo-test-viewer [-host H] -port P logoff SESSION_ID KEY_HEX
//   kolvo-test-viewer [-host H] -port P check-ip KEY VALUE
//   kolvo-test-viewer [-host H] -port P screen SESSION_ID KEY_HEX OUT_PNG [CODEC]
//       opens a screen channel (codec 1 VP8 by default, 0 bitmaps), decodes
//       the first frame and writes the screen it shows as a PNG picture
//   kolvo-test-viewer [-host H] -port P input SESSION_ID KEY_HEX ACTION...
//       opens a screen channel and sends the actions' input records in one
//       input packet, then stops the channel; an action is move:X,Y,
//       click:X,Y[,right|middle], down:X,Y[,BUTTON], up:X,Y[,BUTTON], key:VK,
//       keydown:VK, keyup:VK, text:TEXT, wheel:AMOUNT (X and Y in pixels of
//       the host's screen, VK a Windows virtual-key code) or a raw 20-byte
//       record in 40 hexadecimal digits
// Only loopback addresses are accepted: this is a test peer, not a Viewer.

#include "frame_decoder.h"
#include "input_records.h"
#include "test_viewer.h"
#include "viewer_screen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTextStream>

#include <chrono>
#include <cstdio>
#include <future>

using namespace kolvo::viewer;

namespace {
constexpr int FirstFrameMs = 15000;
// The channel stays open this long after the input packet, so that the
// worker injects every record before the Viewer's stop ends its input.
constexpr int InputDrainMs = 1000;
// A logon with no answer for this long is most likely waiting out the
// host's delay after failed tries (up to 30 s); say so once.
constexpr int SlowLogonNoticeMs = 3000;

// What a failed screen or input command says: why its channel did not open,
// or that it failed later.
QString screenFailure(const ScreenClient &screen, const char *what)
{
    const ProofResult &proof = screen.proof();
    if (proof.answered && proof.proofMatches)
        return QStringLiteral("%1 failed").arg(QLatin1String(what));
    return QStringLiteral("%1 failed: %2").arg(QLatin1String(what), Viewer::channelFailure(proof));
}

int usage()
{
    std::fputs("usage: kolvo-test-viewer [-host 127.0.0.1] -port P "
               "(logon PASSWORD [ID] | command ID KEY_HEX NUMBER [PARAM...] | logoff ID KEY_HEX | "
               "check-ip KEY VALUE | screen ID KEY_HEX OUT_PNG [CODEC] | input ID KEY_HEX ACTION...)\n",
               stderr);
    return 2;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    while (args.size() >= 2 && args.first().startsWith('-')) {
        const QString opt = args.takeFirst();
        const QString val = args.takeFirst();
        if (opt == QLatin1String("-host"))
            host = val;
        else if (opt == QLatin1String("-port"))
            port = static_cast<quint16>(val.toUInt());
        else
            return usage();
    }
    if (!QHostAddress(host).isLoopback()) {
        std::fprintf(stderr,
                     "kolvo-test-viewer: %s is not a loopback address; this test peer talks to a host on this "
                     "machine only (127.0.0.1 or ::1)\n",
                     qPrintable(host));
        return 2;
    }
    if (port == 0 || args.isEmpty())
        return usage();
    QTextStream out(stdout);
    Viewer viewer(host, port);
    const QString what = args.takeFirst();
    if (what == QLatin1String("logon") && !args.isEmpty()) {
        const QString id = args.size() > 1 ? args.at(1) : Viewer::newSessionId();
        const QString password = args.at(0);
        auto pending = std::async(std::launch::async, [&] { return viewer.logon(id, password); });
        if (pending.wait_for(std::chrono::milliseconds(SlowLogonNoticeMs)) != std::future_status::ready) {
            std::fputs("kolvo-test-viewer: no answer yet; the host may be delaying logons after failed tries "
                       "(up to 30 s)\n",
                       stderr);
        }
        const LogonResult r = pending.get();
        if (!r.ok()) {
            out << "logon failed: ";
            if (!r.refusals.isEmpty() && r.refusals.last() == LogonResult::RefusedWrongPassword)
                out << "wrong password";
            else if (!r.refusals.isEmpty())
                out << "refused with code " << r.refusals.last();
            else
                out << r.error;
            out << "\n";
            return 1;
        }
        out << "session " << r.session.id << " " << QString::fromLatin1(r.session.key.toHex()) << "\n";
        return 0;
    }
    if (what == QLatin1String("command") && args.size() >= 3) {
        const Session s{args.at(0), QByteArray::fromHex(args.at(1).toLatin1())};
        const CommandResult r = viewer.command(s, args.at(2).toInt(), args.mid(3));
        if (!r.done) {
            out << "command failed: " << r.error << "\n";
            return 1;
        }
        out << (r.emptyReply ? QStringLiteral("empty reply") : r.list.join(QLatin1Char(' '))) << "\n";
        return 0;
    }
    if (what == QLatin1String("logoff") && args.size() == 2) {
        const Session s{args.at(0), QByteArray::fromHex(args.at(1).toLatin1())};
        ProofResult proof;
        const bool ok = viewer.logOff(s, &proof);
        if (ok)
            out << "logged off\n";
        else if (!proof.answered || !proof.proofMatches)
            out << "log-off failed: " << Viewer::channelFailure(proof) << "\n";
        else
            out << "log-off failed: the host did not confirm it\n";
        return ok ? 0 : 1;
    }
    if (what == QLatin1String("check-ip") && args.size() == 2) {
        const bool ok = viewer.checkIp(args.at(0), args.at(1));
        out << (ok ? "sent" : "failed") << "\n";
        return ok ? 0 : 1;
    }
    if (what == QLatin1String("screen") && (args.size() == 3 || args.size() == 4)) {
        const Session s{args.at(0), QByteArray::fromHex(args.at(1).toLatin1())};
        ScreenSettings settings;
        settings.codecType = args.size() == 4 ? args.at(3).toUInt() : 1;
        ScreenClient screen(viewer, s);
        ScreenOpening opening;
        ScreenFrame frame;
        if (!screen.open(settings.toXml(), &opening)) {
            out << screenFailure(screen, "screen") << "\n";
            return 1;
        }
        if (!screen.readFrame(frame, FirstFrameMs)) {
            out << "screen failed: no frame within " << FirstFrameMs / 1000 << " s\n";
            return 1;
        }
        ScreenSettings host;
        ScreenSettings::fromXml(opening.hostRecord, host);
        FrameDecoder decoder;
        QString error;
        if (!decoder.decodeFrameBuffer(frame.bytes(), nullptr, &error)) {
            out << "frame does not decode: " << error << "\n";
            return 1;
        }
        screen.stop();
        if (!decoder.screen().save(args.at(2), "PNG")) {
            out << "cannot write " << args.at(2) << "\n";
            return 1;
        }
        out << "screen " << host.screenWidth << "x" << host.screenHeight << " written to " << args.at(2) << "\n";
        return 0;
    }
    if (what == QLatin1String("input") && args.size() >= 3) {
        const Session s{args.at(0), QByteArray::fromHex(args.at(1).toLatin1())};
        ScreenClient screen(viewer, s);
        ScreenOpening opening;
        ScreenSettings host;
        if (!screen.open(ScreenSettings{}.toXml(), &opening)) {
            out << screenFailure(screen, "input") << "\n";
            return 1;
        }
        if (!ScreenSettings::fromXml(opening.hostRecord, host)) {
            out << "input failed: the host's screen settings record does not read\n";
            return 1;
        }
        const QSize size(int(host.screenWidth), int(host.screenHeight));
        QByteArray records;
        for (const QString &word : args.mid(2)) {
            if (!input::appendAction(word, size, records))
                return usage();
        }
        bool ok = screen.sendInput(records);
        ScreenPacket packet;
        QElapsedTimer drain;
        drain.start();
        while (ok && drain.elapsed() < InputDrainMs && screen.readPacket(packet, InputDrainMs)) {
            if (packet.code == screen::FrameFollows)
                screen.ack();
        }
        ok = ok && screen.stop();
        out << (ok ? "sent" : "input failed") << "\n";
        return ok ? 0 : 1;
    }
    return usage();
}
