// Relay connections of the built service through the fake ID server: the
// handshake's bytes and bounds, and Viewers served through a relay.

#include "frame_decoder.h"
#include "relix_fixture.h"
#include "viewer_screen.h"
#include "xvfb_server.h"

#include <QAbstractSocket>
#include <QNetworkInterface>

using namespace kolvo::test;
using kolvo::idserver::RelayRecord;
using kolvo::idserver::RelayScript;
using namespace kolvo::viewer;

namespace {
// Bound for the service's first registration after start, and for each relay wait in
// RelayHostFromTheServer.
constexpr int RegistrationMs = 5000;
constexpr int RelayMs = 10000;
constexpr int ScreenWidth = 640;
constexpr int ScreenHeight = 480;
// The worker's start and its first frame.
constexpr int FirstFrameMs = 15000;

// The machine's own addresses as the wire lists them, built here apart from
// the host's code.
QByteArray ownAddressList()
{
    // IPv4 and IPv6 addresses go to separate lists, so every IPv4 address comes before every IPv6
    // one while each family keeps the interface order; loopback addresses are skipped.
    QStringList v4;
    QStringList v6;
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.isLoopback())
            continue;
        // The scope is cleared, so a link-local address listed with a scope such as eth0 is
        // written as plain fe80::1.
        QHostAddress plain(a);
        plain.setScopeId(QString());
        (a.protocol() == QAbstractSocket::IPv4Protocol ? v4 : v6).append(plain.toString());
    }
    return wire::stringList(v4 + v6);
}
} // namespace

// Adds to RelixFixture a service linked to the fake through a selected entry with a PIN, and
// single relay requests driven by the fake's code 5.
class RelayLive : public RelixFixture
{
protected:
    // Both fake listeners are opened before the settings are stored: the entry takes the control
    // port, and fViewerPort is where relayedViewer connects. The PIN 2468 is what the relay
    // hello's PIN proof is checked against later.
    void startLinked(const QProcessEnvironment &extra = {})
    {
        IdSettings id;
        id.entryPort = fFake.listenControl();
        fViewerPort = fFake.listenViewer();
        ASSERT_NE(fViewerPort, 0);
        id.usePin = true;
        id.pin = QStringLiteral("2468");
        writeSettings(id);
        startService(QString(), extra);
        ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    }
    // One relay request without a Viewer; the record of its handshake.
    RelayRecord relayOnce(const RelayScript &script)
    {
        // The script is set before the code 5 is sent so the fake runs this relay with it;
        // counting relays beforehand picks out the record this request adds, and an empty
        // RelayRecord comes back when none arrived within 40 s.
        fFake.setRelayScript(script);
        const int before = fFake.relays().size();
        EXPECT_TRUE(fFake.sendCode(5));
        EXPECT_TRUE(fFake.waitForRelays(before + 1, 40000));
        const auto list = fFake.relays();
        return list.size() > before ? list.at(before) : RelayRecord();
    }
};

TEST_F(RelayLive, RelayedViewerLogsOnRunsCommandsAndLogsOff)
{
    startLinked();
    const LogonResult r = relayedLogon();
    ASSERT_TRUE(r.ok()) << r.error.toStdString() << serviceStderr().toStdString();
    const CommandResult c5 = relayedViewer().command(r.session, 5);
    EXPECT_TRUE(c5.done) << c5.error.toStdString();
    EXPECT_EQ(c5.list, QStringList{QStringLiteral("5")});
    const CommandResult c1 = relayedViewer().command(r.session, 1, {QStringLiteral("through \u00e9"), QStringLiteral("b")});
    EXPECT_TRUE(c1.done) << c1.error.toStdString();
    EXPECT_EQ(c1.list, (QStringList{QStringLiteral("through \u00e9"), QStringLiteral("1")}));

    // A screen channel through its own relay: its opening, as landed.
    Link link;
    ASSERT_TRUE(relayedViewer().openChannel(link, wire::KindScreen, r.session));
    // Starting at -1 shows a read that left the value unset.
    qint32 first = -1;
    qint32 second = -1;
    ASSERT_TRUE(link.readInt32(first));
    ASSERT_TRUE(link.readInt32(second));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    link.close();

    EXPECT_TRUE(relayedViewer().logOff(r.session));

    // One relay per connection, each opened with the relay hello.
    const auto relays = fFake.relays();
    // The logon, both commands, the screen channel and the log-off make five connections, hence at
    // least five relays.
    ASSERT_GE(relays.size(), 5);
    for (const RelayRecord &rec : relays) {
        EXPECT_EQ(rec.hello.code, 1);
        EXPECT_EQ(rec.hello.intParam, 0);
        // The PIN proof is the lower-case hex SHA-512 of the PIN 2468 as UTF-16LE, and the hello
        // carries build 70511.
        EXPECT_EQ(rec.hello.stringParam2, sha512HexUtf16(QStringLiteral("2468")));
        EXPECT_EQ(wire::versionOfRecord(rec.hello.data), 70511);
        EXPECT_TRUE(rec.paired);
        // Compared with the list ownAddressList builds apart from the host's code.
        EXPECT_EQ(rec.ipList, ownAddressList());
        EXPECT_TRUE(rec.gotAnswer);
    }
}

TEST_F(RelayLive, ScreenChannelThroughItsOwnRelayDeliversAWholeFirstFrame)
{
    // The service takes its screen from this Xvfb display, passed to it through DISPLAY in its
    // environment.
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.start(ScreenWidth, ScreenHeight)) << "Xvfb did not start";
    QProcessEnvironment display;
    display.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.displayName()));
    startLinked(display);
    const LogonResult r = relayedLogon();
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    Viewer viewer = relayedViewer();
    ScreenClient screen(viewer, r.session);
    ASSERT_TRUE(screen.open(ScreenSettings().toXml()));
    ScreenFrame frame;
    ASSERT_TRUE(screen.readFrame(frame, FirstFrameMs)) << serviceStderr().toStdString();
    FrameDecoder decoder;
    QList<FrameRecord> records;
    QString error;
    ASSERT_TRUE(decoder.decodeFrameBuffer(frame.bytes(), &records, &error)) << error.toStdString();
    ASSERT_FALSE(records.isEmpty());
    // The first record of the first frame is a key frame covering the whole 640x480 screen.
    EXPECT_TRUE(records.first().keyFrame);
    EXPECT_EQ(records.first().pictureRect, QRect(0, 0, ScreenWidth, ScreenHeight));
    EXPECT_EQ(decoder.screen().size(), QSize(ScreenWidth, ScreenHeight));
    EXPECT_TRUE(screen.ack());
    EXPECT_TRUE(screen.stop());
    // The logon and the screen channel each came through a relay of its own.
    const auto relays = fFake.relays();
    ASSERT_EQ(relays.size(), 2);
    for (const RelayRecord &rec : relays)
        EXPECT_TRUE(rec.paired);
}

TEST_F(RelayLive, ViewerIsServedWhenTheControlLinkEndsDuringTheHandshake)
{
    startLinked();
    // With setStopAfterRelay and a handshake delayed by 1500 ms, the control link ends while the
    // relay handshake is still under way; the logon must still succeed.
    fFake.setStopAfterRelay(true);
    RelayScript slow;
    slow.delayMs = 1500;
    fFake.setRelayScript(slow);
    const LogonResult r = relayedLogon();
    EXPECT_TRUE(r.ok()) << r.error.toStdString();
    // The code 4 replaced the control link meanwhile.
    EXPECT_TRUE(fFake.waitForRegistrations(2, RegistrationMs));
}

TEST_F(RelayLive, CheckIpAnswer)
{
    startLinked();
    // Key and value hold non-ASCII characters, so their UTF-16LE form on the wire is exercised.
    const QString key = QStringLiteral("key-\u00e4-1");
    const QString value = QStringLiteral("value \u4e2d 203.0.113.7");
    // Stored over the direct link first, so a relay's check-IP request for the same key has this
    // value to return.
    ASSERT_TRUE(directViewer().checkIp(key, value));
    RelayScript script;
    struct Case
    {
        QString key;
        QByteArray answer;
    };
    // A known key is answered with the stored value as UTF-16LE bytes; an unknown key is answered
    // with no bytes, yet an answer still arrives.
    const QList<Case> cases = {{key, wire::utf16le(value)}, {QStringLiteral("unknown"), QByteArray()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        script.key = c.key;
        const RelayRecord rec = relayOnce(script);
        EXPECT_TRUE(rec.gotAnswer);
        EXPECT_EQ(rec.answer, c.answer);
    }
}

TEST_F(RelayLive, HandshakeBounds)
{
    startLinked();
    struct Case
    {
        const char *name;
        RelayScript script;
        bool passes;
    };
    // make starts from a default RelayScript and applies one change, so each case differs from the
    // default in the named field only.
    auto make = [](auto change) {
        RelayScript s;
        change(s);
        return s;
    };
    // Bounds traced: a first message of 10485760 bytes passes while a declared length of 10485761
    // or 0 is refused; build 70000 passes and 69999 fails; key lengths below 0 or above 65536
    // fail, while an empty key of length 0 passes.
    const QList<Case> cases = {
        {"first message of exactly 10 MiB", make([](RelayScript &s) { s.padFirstTo = 10485760; }), true},
        {"first length 10485761", make([](RelayScript &s) {
             s.firstLength = 10485761;
             // Only the length goes out, so a host that tried to read the body would wait;
             // closedAfterMs under 5000 shows the refusal came from the length alone.
             s.sendFirstBody = false;
         }),
         false},
        {"first length 0", make([](RelayScript &s) {
             s.firstLength = 0;
             s.sendFirstBody = false;
         }),
         false},
        {"build 69999", make([](RelayScript &s) { s.build = 69999; }), false},
        {"build 70000", make([](RelayScript &s) { s.build = 70000; }), true},
        {"first code 2", make([](RelayScript &s) { s.firstCode = 2; }), false},
        {"negative key length", make([](RelayScript &s) { s.keyLength = -4; }), false},
        {"key length past 64 KiB", make([](RelayScript &s) { s.keyLength = 65537; }), false},
        {"empty key", make([](RelayScript &s) {
             s.key.clear();
             s.keyLength = 0;
         }),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RelayRecord rec = relayOnce(c.script);
        // A passing handshake gets both the IP list and the check-IP answer; a failing one gets
        // neither.
        EXPECT_EQ(rec.gotIpList, c.passes);
        EXPECT_EQ(rec.gotAnswer, c.passes);
        if (!c.passes) {
            // Dropped unread: at once, not after a read time-out.
            EXPECT_TRUE(rec.closedByHost);
            EXPECT_LT(rec.closedAfterMs, 5000);
        }
    }
}

TEST_F(RelayLive, RelayHostFromTheServer)
{
    startLinked();
    // A host that is neither a name nor an address is ignored.
    ASSERT_TRUE(fFake.sendCode(5, QStringLiteral("no such/host?")));
    // An ignored host yields no relay to wait for, so the test sleeps 1.5 s and then checks that
    // none arrived.
    QThread::msleep(1500);
    EXPECT_TRUE(fFake.relays().isEmpty());
    // A named host, and an empty one (the control link's own), are used.
    const QList<QString> hosts = {QStringLiteral("127.0.0.1"), QString()};
    for (const QString &host : hosts) {
        SCOPED_TRACE(host.toStdString());
        // Counting before each request picks out the record that request adds.
        const int before = fFake.relays().size();
        ASSERT_TRUE(fFake.sendCode(5, host));
        ASSERT_TRUE(fFake.waitForRelays(before + 1, RelayMs));
        EXPECT_TRUE(fFake.relays().at(before).gotAnswer);
    }
}
