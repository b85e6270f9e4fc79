// Hostile input against the live service: every case must end its own
// connection cleanly, and the service must go on serving a fresh logon and
// the sessions it already had.

#include "service_fixture.h"

#include "host/auth_protocol.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::ServiceFixture;

namespace {
// Long enough for the host's read stall (15 s) and TLS wait (10 s) to end
// a connection that stopped in the middle.
constexpr int CloseWaitMs = 25000;
// The logon deadline as the deadline tests shorten it: far below the host's
// own, so that a cut before that shows the shortened one at work, and long
// enough for an honest Viewer's whole logon (its handshake and hash) on a
// loaded machine, which the same deadline bounds.
constexpr int ShortDeadlineMs = 10000;

QByteArray randomBytes(std::mt19937 &rng, int n)
{
    QByteArray b(n, '\0');
    for (char &c : b)
        c = static_cast<char>(rng() & 0xFF);
    return b;
}

QByteArray encrypted(const QByteArray &key, const QByteArray &plain)
{
    QByteArray blob;
    wire::encryptBlob(key, plain, blob);
    return blob;
}

QByteArray commandRequest(const QByteArray &key, const QByteArray &block, bool compress = true)
{
    QByteArray packed = block;
    if (compress)
        wire::zlibCompress(block, packed);
    const QByteArray blob = encrypted(key, packed);
    return wire::int32BE(blob.size()) + blob;
}

// The channel opening with a good key proof and its acknowledgement; the
// host's own proof (int32 52 and 52 bytes) comes back before the case's bytes.
QByteArray provenOpening(const Session &s, qint32 kind)
{
    const QByteArray proof = encrypted(s.key, wire::utf16le(wire::ChannelProofPhrase));
    return wire::openingWords(6, 0, kind) + wire::sessionLine(s.id) + wire::int32BE(proof.size()) + proof +
           wire::int32BE(1);
}

struct HostileCase
{
    QString name;
    QByteArray bytes;
    int replyBytes; // how many bytes the host may write before it closes
};

// A logon that reaches TLS and then sends the given turns of messages.
struct ScriptedLogon
{
    Link link;
    TlsTurns turns{link};
    QList<wire::Message> received;
    bool dropped = false;    // the host closed without its closing turn
    bool hostClosed = false; // the host sent its closing turn
    QString id = Viewer::newSessionId();
    // Answers to the host's messages, sent in the next turn.
    std::function<QList<wire::Message>(const wire::Message &)> react;

    bool open(const Viewer &v)
    {
        qint32 w0 = 0, w1 = 0;
        return link.connectTo(v.host(), v.port()) &&
               link.write(wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(id)) &&
               link.readInt32(w0) && link.writeInt32(5) && link.readInt32(w1) && link.startTls() && turns.start();
    }
    // Sends each turn in order, then idles until the host ends the logon.
    void run(const QList<QList<wire::Message>> &script, int ms)
    {
        QElapsedTimer t;
        t.start();
        int next = 0;
        QList<wire::Message> answers;
        while (t.elapsed() < ms) {
            QList<QByteArray> out;
            if (next < script.size()) {
                for (const wire::Message &m : script[next])
                    out.append(m.toXml());
                ++next;
            }
            for (const wire::Message &m : answers)
                out.append(m.toXml());
            answers.clear();
            QList<QByteArray> in;
            bool closed = false;
            if (!turns.send(out) || !turns.receive(in, closed)) {
                dropped = true;
                return;
            }
            for (const QByteArray &b : in) {
                received.append(wire::Message::fromXml(b));
                if (react)
                    answers += react(received.last());
            }
            if (closed) {
                hostClosed = true;
                return;
            }
        }
    }
    int count(qint32 code) const
    {
        int n = 0;
        for (const wire::Message &m : received)
            n += m.code == code;
        return n;
    }
};

wire::Message msg(qint32 code, const QString &s = {}, qint32 i32 = 0, const QByteArray &data = {})
{
    wire::Message m;
    m.code = code;
    m.stringParam = s;
    m.int32Param = i32;
    m.data = data;
    return m;
}
} // namespace

class HostileInput : public ServiceFixture
{
};

TEST_F(HostileInput, EveryCaseEndsItsConnectionAndTheServiceServesOn)
{
    startService();
    Viewer v = viewer();
    const Session s = logonOk();
    std::mt19937 rng(20261212);
    const QString unknownId = Viewer::newSessionId();
    const QByteArray otherKey = wire::randomBytes(32);
    const QByteArray phrase = wire::utf16le(wire::ChannelProofPhrase);
    const QByteArray foreign = encrypted(otherKey, phrase);
    const QByteArray otherText = encrypted(s.key, wire::utf16le(QStringLiteral("harbor_kettlf")));

    std::vector<HostileCase> cases = {
        {"opening word 5", wire::openingWords(5, 0, wire::KindLogon) + wire::sessionLine(unknownId), 0},
        {"opening word 0", wire::openingWords(0, 0, wire::KindLogon), 0},
        {"unknown kind with a session", provenOpening(s, 99), 56},
        {"unknown kind without a session", wire::openingWords(6, 0, 99) + wire::sessionLine(unknownId), 0},
        {"session line past its bound", wire::openingWords(6, 0, wire::KindCommand) + QByteArray(5000, 'x'), 0},
        {"proof n = 0", wire::openingWords(6, 0, wire::KindCommand) + wire::sessionLine(s.id) + wire::int32BE(0), 0},
        {"proof n = 1025",
         wire::openingWords(6, 0, wire::KindCommand) + wire::sessionLine(s.id) + wire::int32BE(1025) +
             QByteArray(1025, 'p'),
         0},
        {"proof n = -1", wire::openingWords(6, 0, wire::KindCommand) + wire::sessionLine(s.id) + wire::int32BE(-1), 0},
        {"proof that does not decrypt",
         wire::openingWords(6, 0, wire::KindCommand) + wire::sessionLine(s.id) + wire::int32BE(foreign.size()) +
             foreign,
         0},
        // The same silent close as a proof that does not decrypt.
        {"proof of another text",
         wire::openingWords(6, 0, wire::KindCommand) + wire::sessionLine(s.id) + wire::int32BE(otherText.size()) +
             otherText,
         0},
        {"command length 0", provenOpening(s, wire::KindCommand) + wire::int32BE(0), 56},
        {"command length past 16 MiB", provenOpening(s, wire::KindCommand) + wire::int32BE(16 * 1024 * 1024 + 1), 56},
        {"command that does not decrypt",
         provenOpening(s, wire::KindCommand) + commandRequest(otherKey, wire::commandBlock({"5"}, {})), 56},
        {"command that does not decompress",
         provenOpening(s, wire::KindCommand) + commandRequest(s.key, wire::commandBlock({"5"}, {}), false), 56},
        {"command 1 without a parameter",
         provenOpening(s, wire::KindCommand) + commandRequest(s.key, wire::commandBlock({"1"}, {})), 56},
        {"command that is not a number",
         provenOpening(s, wire::KindCommand) + commandRequest(s.key, wire::commandBlock({"five"}, {})), 56},
        {"command block too short", provenOpening(s, wire::KindCommand) + commandRequest(s.key, "ab"), 56},
        {"check-IP record past its bound",
         wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(52428800) + QByteArray(1000, 'r'), 0},
        {"check-IP negative length", wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(-7), 0},
        {"check-IP not a record", wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(5) + "<<<<<", 0},
        {"reconnect proof n = 0",
         wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(s.id) + wire::int32BE(0), 4},
        {"reconnect proof n = 1025",
         wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(s.id) + wire::int32BE(1025), 4},
        {"garbage instead of TLS",
         wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(unknownId) + wire::int32BE(5) +
             randomBytes(rng, 300),
         8},
    };
    for (qint32 kind : {qint32(wire::KindScreen), qint32(wire::KindCommand), qint32(wire::KindLogon), qint32(wire::KindLogOff), qint32(wire::KindCheckIp),
                        qint32(40)}) {
        for (int i = 0; i < 3; ++i)
            cases.push_back({QStringLiteral("random bytes after kind %1 #%2").arg(kind).arg(i),
                             wire::openingWords(6, 0, kind) + randomBytes(rng, 2000 + i * 1500), 64});
    }

    // Many at once, each on its own connection; batches stay below the
    // service's cap of connections from one address, so that every case is
    // served rather than refused at the door.
    struct Outcome
    {
        bool closed = false;
        QByteArray reply;
    };
    std::vector<Outcome> outcomes(cases.size());
    constexpr size_t Batch = 24;
    for (size_t first = 0; first < cases.size(); first += Batch) {
        std::vector<std::thread> threads;
        for (size_t i = first; i < std::min(cases.size(), first + Batch); ++i) {
            threads.emplace_back([&, i] {
                outcomes[i].closed = v.sendAndWaitClose(cases[i].bytes, CloseWaitMs, &outcomes[i].reply);
            });
        }
        for (std::thread &t : threads)
            t.join();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(outcomes[i].closed) << cases[i].name.toStdString();
        EXPECT_LE(outcomes[i].reply.size(), cases[i].replyBytes) << cases[i].name.toStdString();
    }

    ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
    // The session from before and a fresh logon both work.
    EXPECT_TRUE(v.command(s, 1, {QStringLiteral("after")}).done);
    const Session fresh = logonOk();
    EXPECT_TRUE(v.command(fresh, 5).done);
}

TEST_F(HostileInput, LogonMessagesOutOfTurn)
{
    startService();
    Viewer v = viewer();
    const QByteArray version = wire::versionRecord();
    struct Case
    {
        const char *name;
        QList<QList<wire::Message>> script;
        int maxRefusals;
    };
    QList<wire::Message> flood;
    for (int i = 0; i < 40; ++i)
        flood.append(msg(3, QStringLiteral("wrong %1").arg(i), 1));
    const Case cases[] = {
        {"versions before the password", {{msg(8, {}, 0, version)}}, 0},
        {"key before the password", {{msg(9)}}, 0},
        {"key proof before the password", {{msg(7, QStringLiteral("x"), 0, QByteArray(36, 'x'))}}, 0},
        {"inactive authentication kind", {{msg(3, Password, 4)}}, 0},
        {"a flood of password tries in one turn", {flood}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLogon logon;
        ASSERT_TRUE(logon.open(v));
        logon.run(c.script, 30000);
        EXPECT_TRUE(logon.dropped || logon.hostClosed);
        EXPECT_EQ(logon.count(6), 0);
        EXPECT_EQ(logon.count(10), 0);
        EXPECT_LE(logon.count(4), c.maxRefusals);
    }

    // A key proof that decrypts to another text stops the logon without a
    // reply, and its session never enters the table.
    ScriptedLogon bad;
    QByteArray key;
    bad.react = [&](const wire::Message &m) -> QList<wire::Message> {
        switch (m.code) {
        case 2:
            return {msg(3, Password, 1)};
        case 6:
            return {msg(8, {}, 0, version)};
        case 8:
            return {msg(9)};
        case 10:
            key = m.data;
            return {msg(7, QStringLiteral("text one"), 0, encrypted(key, wire::utf16le(QStringLiteral("text two"))))};
        default:
            return {};
        }
    };
    ASSERT_TRUE(bad.open(v));
    bad.run({}, 20000);
    EXPECT_TRUE(bad.dropped);
    EXPECT_FALSE(bad.hostClosed);
    ASSERT_EQ(key.size(), 32);
    ProofResult proof;
    Link link;
    EXPECT_FALSE(v.openChannel(link, wire::KindCommand, Session{bad.id, key}, &proof));
    EXPECT_FALSE(proof.answered);

    EXPECT_TRUE(serviceAlive());
    const Session fresh = logonOk();
    EXPECT_TRUE(v.command(fresh, 5).done);
}

// A Viewer that reaches TLS and then only idles is cut at the logon deadline
// (shortened here), though it keeps the exchange itself alive.
TEST_F(HostileInput, IdleLogonEndsAtItsDeadline)
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DEADLINE_MS"), QString::number(ShortDeadlineMs));
    startService(extra);
    Viewer v = viewer();
    ScriptedLogon idle;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(idle.open(v));
    idle.run({}, TAuthProtocol::LogonDeadlineMs);
    EXPECT_TRUE(idle.dropped || idle.hostClosed);
    EXPECT_LT(clock.elapsed(), TAuthProtocol::LogonDeadlineMs);
    EXPECT_GE(clock.elapsed(), ShortDeadlineMs - 500);
    EXPECT_EQ(idle.count(2), 1);
    EXPECT_TRUE(logonOk().valid());
}

// A peer that drips its clear words slowly enough never to stall a read is
// still cut at the logon deadline.
TEST_F(HostileInput, DrippedLogonEndsAtItsDeadline)
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DEADLINE_MS"), QString::number(ShortDeadlineMs));
    startService(extra);
    Viewer v = viewer();
    const Session live = logonOk();
    Link link;
    ASSERT_TRUE(link.connectTo(v.host(), v.port()));
    ASSERT_TRUE(link.write(wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(live.id) +
                           wire::int32BE(1024)));
    qint32 hasSession = 0;
    ASSERT_TRUE(link.readInt32(hasSession));
    EXPECT_EQ(hasSession, 1);
    QElapsedTimer clock;
    clock.start();
    bool closed = false;
    while (!closed && clock.elapsed() < TAuthProtocol::LogonDeadlineMs) {
        link.write(QByteArray(1, 'd'));
        closed = link.waitPeerClosed(500);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(clock.elapsed(), TAuthProtocol::LogonDeadlineMs);
    // The live session is untouched.
    EXPECT_TRUE(v.command(live, 5).done);
}
