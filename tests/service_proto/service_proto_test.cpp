// The service's connection protocol, logon and command channel, end to end:
// the built executable serves a test Viewer over loopback.

#include "service_fixture.h"

#include "host/records/host_opt.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

using namespace kolvo::viewer;
using kolvo::test::ServiceFixture;

namespace {
constexpr int CloseWaitMs = 5000;

QList<qint32> codesOf(const LogonResult &r)
{
    QList<qint32> codes;
    for (const wire::Message &m : r.received)
        codes.append(m.code);
    return codes;
}
} // namespace

class ServiceProto : public ServiceFixture
{
};

TEST_F(ServiceProto, LogonCommandsAndLogOff)
{
    startService();
    Viewer v = viewer();
    const QString id = Viewer::newSessionId();
    const LogonResult r = v.logon(id, Password);
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    EXPECT_EQ(codesOf(r), (QList<qint32>{2, 6, 8, 10}));
    EXPECT_EQ(r.received.first().int32Param & 1, 1); // single password active
    EXPECT_FALSE(r.received.first().stringParam.isEmpty());
    EXPECT_EQ(r.hostVersion, 70511);
    EXPECT_EQ(r.session.key.size(), 32);

    const CommandResult keepAlive = v.command(r.session, 5);
    ASSERT_TRUE(keepAlive.done) << keepAlive.error.toStdString();
    EXPECT_EQ(keepAlive.list, QStringList{QStringLiteral("5")});
    const CommandResult echo = v.command(r.session, 1, {QStringLiteral("a \u00e9"), QStringLiteral("b")});
    ASSERT_TRUE(echo.done) << echo.error.toStdString();
    EXPECT_EQ(echo.list, (QStringList{QStringLiteral("a \u00e9"), QStringLiteral("1")}));
    const CommandResult unknown = v.command(r.session, 7);
    ASSERT_TRUE(unknown.done) << unknown.error.toStdString();
    EXPECT_TRUE(unknown.emptyReply);

    ASSERT_TRUE(v.logOff(r.session));
    ProofResult proof;
    Link link;
    EXPECT_FALSE(v.openChannel(link, wire::KindCommand, r.session, &proof));
    EXPECT_FALSE(proof.answered);
    EXPECT_TRUE(serviceAlive());
}

TEST_F(ServiceProto, CommandLineViewer)
{
    startService();
    QProcess cli;
    cli.start(QStringLiteral(KOLVO_TEST_VIEWER_EXE),
              {QStringLiteral("-port"), QString::number(fPort), QStringLiteral("logon"), Password});
    ASSERT_TRUE(cli.waitForFinished(30000));
    const QStringList words = QString::fromUtf8(cli.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
    ASSERT_EQ(words.size(), 3) << words.join(' ').toStdString();
    EXPECT_EQ(words[0], QStringLiteral("session"));
    cli.start(QStringLiteral(KOLVO_TEST_VIEWER_EXE), {QStringLiteral("-port"), QString::number(fPort),
                                                      QStringLiteral("command"), words[1], words[2],
                                                      QStringLiteral("1"), QStringLiteral("hello")});
    ASSERT_TRUE(cli.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(cli.readAllStandardOutput()).trimmed(), QStringLiteral("hello 1"));
    EXPECT_EQ(cli.exitCode(), 0);
}

// The test Viewer's program says what went wrong in words a user reads: an
// address it will not talk to, a wrong password, and a logon that waits out
// the delay after a failed try (in that order, against one service).
TEST_F(ServiceProto, CommandLineViewerSaysWhatWentWrong)
{
    QProcessEnvironment slow;
    slow.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QStringLiteral("5000"));
    startService(slow);
    struct Case
    {
        QString host;
        int code;
        const char *out;
        const char *err; // "": nothing on stderr
    };
    const Case cases[] = {
        {QStringLiteral("192.0.2.1"), 2, "", "talks to a host on this machine only"},
        {QStringLiteral("127.0.0.1"), 1, "logon failed: wrong password", ""},
        {QStringLiteral("127.0.0.1"), 1, "logon failed: wrong password",
         "no answer yet; the host may be delaying logons after failed tries"},
    };
    for (const Case &c : cases) {
        QProcess cli;
        cli.start(QStringLiteral(KOLVO_TEST_VIEWER_EXE), {QStringLiteral("-host"), c.host, QStringLiteral("-port"),
                                                          QString::number(fPort), QStringLiteral("logon"),
                                                          QStringLiteral("not the password")});
        ASSERT_TRUE(cli.waitForFinished(30000));
        const QString out = QString::fromUtf8(cli.readAllStandardOutput()).trimmed();
        const QString err = QString::fromUtf8(cli.readAllStandardError()).trimmed();
        SCOPED_TRACE(out.toStdString() + " | " + err.toStdString());
        EXPECT_EQ(cli.exitCode(), c.code);
        EXPECT_EQ(out, QLatin1String(c.out));
        if (*c.err) {
            EXPECT_TRUE(err.contains(QLatin1String(c.err)));
        } else {
            EXPECT_TRUE(err.isEmpty());
        }
    }
}

// The host's delay after a failed try can run to its longest (30 s); the
// test Viewer's program waits it out and the check after it, where a logon
// that gave up at 30 s would fail with the right password.
TEST_F(ServiceProto, CommandLineViewerWaitsOutTheLongestDelay)
{
    // One failure makes the next check wait past the longest real delay.
    constexpr int DelayMs = HostLongestLogonDelayMs + 1000;
    QProcessEnvironment slow;
    slow.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QString::number(DelayMs));
    startService(slow);
    static_assert(LogonDeadlineMs > DelayMs, "the Viewer outwaits the delay and the check");
    auto logon = [&](const QString &password, QString &out) {
        QProcess cli;
        cli.start(QStringLiteral(KOLVO_TEST_VIEWER_EXE),
                  {QStringLiteral("-port"), QString::number(fPort), QStringLiteral("logon"), password});
        if (!cli.waitForFinished(LogonDeadlineMs + 10000))
            cli.kill();
        out = QString::fromUtf8(cli.readAllStandardOutput()).trimmed();
        return cli.exitCode();
    };
    QString out;
    // The clock starts before the failure, so it never runs short of the
    // host's delay, however long a loaded machine takes to end the first
    // Viewer's program; without the delay both logons take a few seconds.
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(logon(QStringLiteral("not the password"), out), 1);
    EXPECT_EQ(out, QStringLiteral("logon failed: wrong password"));
    EXPECT_EQ(logon(Password, out), 0) << out.toStdString();
    EXPECT_TRUE(out.startsWith(QStringLiteral("session "))) << out.toStdString();
    EXPECT_GE(waited.elapsed(), DelayMs - 1000);
}

// A logon that gives up says what it waited for.
TEST_F(ServiceProto, ALogonPastItsDeadlineSaysWhatItWaitedFor)
{
    // The Viewer's deadline leaves a loaded machine room for the connection
    // and the handshake, and passes long before the host's delay.
    QProcessEnvironment slow;
    slow.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QStringLiteral("40000"));
    startService(slow);
    LogonOptions wrong;
    wrong.passwords = QStringList{QStringLiteral("wrong")};
    ASSERT_EQ(viewer().logon(Viewer::newSessionId(), wrong).refusals, QList<qint32>{1002});
    LogonOptions hasty;
    hasty.passwords = QStringList{Password};
    hasty.deadlineMs = 10000;
    const LogonResult r = viewer().logon(Viewer::newSessionId(), hasty);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.toStdString(), "deadline: 10 s passed while waiting for the host's answer to password 1 "
                                     "(its check waits out the host's delay after failed tries)");
}

// The program's screen, input and log-off say when the host knows no such
// session: one that was logged off, and one that never was.
TEST_F(ServiceProto, CommandLineViewerSaysWhenASessionIsUnknownOrEnded)
{
    startService();
    const Session ended = logonOk();
    ASSERT_TRUE(ended.valid());
    auto run = [&](const QStringList &args, QString &out) {
        QProcess cli;
        cli.start(QStringLiteral(KOLVO_TEST_VIEWER_EXE),
                  QStringList{QStringLiteral("-port"), QString::number(fPort)} + args);
        if (!cli.waitForFinished(30000))
            cli.kill();
        out = QString::fromUtf8(cli.readAllStandardOutput()).trimmed();
        return cli.exitCode();
    };
    const QString endedKey = QString::fromLatin1(ended.key.toHex());
    QString out;
    ASSERT_EQ(run({QStringLiteral("logoff"), ended.id, endedKey}, out), 0) << out.toStdString();
    EXPECT_EQ(out, QStringLiteral("logged off"));

    const QString unknown = QStringLiteral("the host closed the channel at once: it knows no such session (unknown, "
                                           "or ended by a log-off or time-out), or the key is not the session's");
    const QString png = fEnv.root() + QStringLiteral("/screen.png");
    const Session never{Viewer::newSessionId(), wire::randomBytes(32)};
    const QString neverKey = QString::fromLatin1(never.key.toHex());
    const struct
    {
        const char *what;
        QStringList args;
        QString said;
    } cases[] = {
        {"screen, ended", {QStringLiteral("screen"), ended.id, endedKey, png}, "screen failed: " + unknown},
        {"input, ended", {QStringLiteral("input"), ended.id, endedKey, QStringLiteral("move:1,1")},
         "input failed: " + unknown},
        {"log-off, ended", {QStringLiteral("logoff"), ended.id, endedKey}, "log-off failed: " + unknown},
        {"screen, never", {QStringLiteral("screen"), never.id, neverKey, png}, "screen failed: " + unknown},
        {"log-off, never", {QStringLiteral("logoff"), never.id, neverKey}, "log-off failed: " + unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.args, out), 1);
        EXPECT_EQ(out.toStdString(), c.said.toStdString());
    }
    EXPECT_FALSE(QFile::exists(png));
}

TEST_F(ServiceProto, WrongPasswordIsRefusedAndThrottled)
{
    startService();
    Viewer v = viewer();
    LogonOptions retry;
    retry.passwords = QStringList{QStringLiteral("wrong"), Password};
    const LogonResult second = v.logon(Viewer::newSessionId(), retry);
    ASSERT_TRUE(second.ok()) << second.error.toStdString();
    EXPECT_EQ(second.refusals, QList<qint32>{1002});
    ASSERT_EQ(second.refusalAfterMs.size(), 1);
    // The check after a failure waits the throttle's delay.
    EXPECT_GE(second.acceptedAfterMs - second.refusalAfterMs.first(), ThrottleBaseMs / 2);

    // Three failures end the logon: the fourth password is never checked.
    LogonOptions many;
    many.passwords = QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), Password};
    const LogonResult ended = v.logon(Viewer::newSessionId(), many);
    EXPECT_FALSE(ended.ok());
    EXPECT_EQ(ended.refusals, (QList<qint32>{1002, 1002, 1002}));
    EXPECT_EQ(ended.acceptedAfterMs, -1);
    ASSERT_EQ(ended.refusalAfterMs.size(), 3);
    // Doubling: the wait after the second failure is past the base delay.
    EXPECT_GE(ended.refusalAfterMs[2] - ended.refusalAfterMs[1], ThrottleBaseMs * 3 / 2);

    // A right password still gets in (after the pending delay).
    EXPECT_TRUE(logonOk().valid());
}

TEST_F(ServiceProto, NoPasswordSetIsRefusedWith1001)
{
    fEnv.applyToThisProcess();
    startService();
    {
        // Clear the hash but keep the kind active; the logon reads the file.
        THostOpt opt(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"));
        opt.load();
        opt.fSecurity.fPwdHash.clear();
        ASSERT_TRUE(opt.save(true));
    }
    const LogonResult r = viewer().logon(Viewer::newSessionId(), Password);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.refusals, QList<qint32>{1001});
}

// A session the table will not take (no id) ends the logon at the key proof
// without the closing turn: it is never reported as done.
TEST_F(ServiceProto, RefusedSessionEndsTheLogonWithoutReply)
{
    startService();
    const LogonResult r = viewer().logon(QString(), Password);
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.received.size(), 4) << r.error.toStdString(); // 2, 6, 8, 10
    EXPECT_FALSE(r.hostClosed);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(logonOk().valid());
}

// The clear words of the logon for both preamble forms, with and without a
// live session, and what follows them.
TEST_F(ServiceProto, LogonPreambleWords)
{
    startService();
    Viewer v = viewer();
    const Session live = logonOk();

    struct Case
    {
        const char *name;
        qint32 v;
        enum { None, RightProof, WrongProof } session;
        QList<qint32> words;
        bool tls;
    };
    const Case cases[] = {
        {"new, 777", 777, Case::None, {0, 777, 70511, 7, 0, 0}, true},
        {"new, 5", 5, Case::None, {0, 0}, true},
        {"new, 0", 0, Case::None, {0, 0}, false},
        {"new, 778", 778, Case::None, {0, 0}, true},
        {"reconnect, 777", 777, Case::RightProof, {1, 777, 70511, 7, 1, 0}, false},
        {"reconnect, 5", 5, Case::RightProof, {1, 1}, false},
        {"wrong reconnect, 777", 777, Case::WrongProof, {1, 777, 70511, 7, 0, 0}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogonOptions o;
        o.v = c.v;
        o.passwords = QStringList{Password};
        QString id = Viewer::newSessionId();
        if (c.session != Case::None)
            id = live.id;
        if (c.session == Case::RightProof)
            o.reconnectKey = live.key;
        const LogonResult r = v.logon(id, o);
        EXPECT_EQ(r.preamble, c.words);
        EXPECT_EQ(r.tls, c.tls) << r.error.toStdString();
        if (c.tls) {
            EXPECT_TRUE(r.ok()) << r.error.toStdString();
        }
        if (c.session == Case::RightProof) {
            // A reconnect leaves the session as it was.
            EXPECT_TRUE(v.command(live, 5).done);
        }
    }
    // The wrong reconnect's successful logon replaced the old session.
    ProofResult proof;
    Link link;
    EXPECT_FALSE(v.openChannel(link, wire::KindCommand, live, &proof));
    EXPECT_FALSE(proof.answered);
}

// The exact bytes each channel kind writes after its opening.
TEST_F(ServiceProto, ChannelOpeningBytes)
{
    startService();
    Viewer v = viewer();
    const Session s = logonOk();

    {
        // Command channel: the host's own proof is int32 52 and a 52-byte
        // blob (26 bytes of phrase, padded to 32, behind 20 bytes).
        ProofResult proof;
        Link link;
        ASSERT_TRUE(v.openChannel(link, wire::KindCommand, s, &proof));
        EXPECT_EQ(proof.firstWord, 52);
        EXPECT_TRUE(proof.proofMatches);
    }
    {
        // Screen: 1 and 0 after the acknowledgement.
        Link link;
        ASSERT_TRUE(v.openChannel(link, wire::KindScreen, s));
        QByteArray bytes;
        ASSERT_TRUE(link.read(8, bytes));
        EXPECT_EQ(bytes, QByteArray::fromHex("0000000100000000"));
    }
    {
        // A proof acknowledgement of 0 ends the channel after the host's proof.
        Link link;
        ProofResult proof;
        QByteArray blob;
        ASSERT_TRUE(wire::encryptBlob(s.key, wire::utf16le(wire::ChannelProofPhrase), blob));
        ASSERT_TRUE(link.connectTo(v.host(), v.port()));
        ASSERT_TRUE(link.write(wire::openingWords(0x80000000u, 0, wire::KindScreen) + wire::sessionLine(s.id) +
                               wire::int32BE(blob.size()) + blob));
        QByteArray head;
        ASSERT_TRUE(link.read(4 + 52, head));
        EXPECT_EQ(head.left(4), QByteArray::fromHex("00000034"));
        ASSERT_TRUE(link.writeInt32(0));
        QByteArray rest;
        EXPECT_TRUE(link.waitPeerClosed(CloseWaitMs, &rest));
        EXPECT_TRUE(rest.isEmpty());
    }
    {
        // Check-IP: nothing comes back.
        wire::Message m;
        m.stringParam = QStringLiteral("key");
        m.stringParam2 = QStringLiteral("value");
        const QByteArray xml = m.toXml();
        QByteArray reply;
        EXPECT_TRUE(v.sendAndWaitClose(wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(xml.size()) + xml,
                                       CloseWaitMs, &reply));
        EXPECT_TRUE(reply.isEmpty());
    }
    {
        // Log-off: 1 after the Viewer's word.
        Link link;
        ASSERT_TRUE(v.openChannel(link, wire::KindLogOff, s));
        ASSERT_TRUE(link.writeInt32(0));
        QByteArray bytes;
        ASSERT_TRUE(link.read(4, bytes));
        EXPECT_EQ(bytes, QByteArray::fromHex("00000001"));
        EXPECT_TRUE(link.waitPeerClosed(CloseWaitMs));
    }
    // The session is gone: a later logon with its id starts with 0.
    LogonOptions o;
    o.v = 0;
    const LogonResult after = v.logon(s.id, o);
    EXPECT_EQ(after.preamble, (QList<qint32>{0, 0}));
}

TEST_F(ServiceProto, ExpiredSessionRefusesItsChannels)
{
    // The expiry leaves room for a loaded machine's slow keep-alive round
    // (a command over a fresh TLS channel each), so that only the silent
    // session can expire.
    constexpr int ExpiryMs = 10000;
    constexpr int CheckMs = 100;
    constexpr int KeepAliveEveryMs = 500;
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("KOLVO_HOST_TEST_SESSION_EXPIRY_MS"), QString::number(ExpiryMs));
    extra.insert(QStringLiteral("KOLVO_HOST_TEST_SESSION_CHECK_MS"), QString::number(CheckMs));
    startService(extra);
    Viewer v = viewer();
    // The silent one logs on first: the kept one's keep-alives start as soon
    // as its logon ends, never after another logon's time on a loaded machine.
    const Session dropped = logonOk();
    QElapsedTimer sinceDroppedSpoke;
    sinceDroppedSpoke.start();
    const Session kept = logonOk();
    // Keep-alives hold one session past the expiry; the other, silent since
    // its logon, expires.
    while (sinceDroppedSpoke.elapsed() < ExpiryMs + 4 * CheckMs) {
        ASSERT_TRUE(v.command(kept, 5).done);
        QThread::msleep(KeepAliveEveryMs);
    }
    EXPECT_TRUE(v.command(kept, 1, {QStringLiteral("still here")}).done);
    for (qint32 kind : {qint32(wire::KindCommand), qint32(wire::KindScreen), qint32(wire::KindLogOff)}) {
        ProofResult proof;
        Link link;
        EXPECT_FALSE(v.openChannel(link, kind, dropped, &proof)) << kind;
        EXPECT_FALSE(proof.answered) << kind;
        EXPECT_TRUE(proof.silentClose) << kind;
    }
}

// After its reply the host reads the Viewer's acknowledgement, except from
// Viewers older than build 70180, which send none: it waits 3 s instead.
TEST_F(ServiceProto, AcknowledgementAfterTheReplyByViewerBuild)
{
    startService();
    Viewer v = viewer();
    struct Case
    {
        qint32 build;
        bool sendAck;
        qint64 minCloseMs;
        qint64 maxCloseMs;
    };
    const Case cases[] = {
        {70179, false, 2500, 6000},
        {70180, true, 0, 1500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.build);
        LogonOptions o;
        o.passwords = QStringList{Password};
        o.viewerBuild = c.build;
        const LogonResult r = v.logon(Viewer::newSessionId(), o);
        ASSERT_TRUE(r.ok()) << r.error.toStdString();
        Link link;
        ASSERT_TRUE(v.openChannel(link, wire::KindCommand, r.session));
        QByteArray packed, blob;
        ASSERT_TRUE(wire::zlibCompress(wire::commandBlock({QStringLiteral("5")}, {}), packed));
        ASSERT_TRUE(wire::encryptBlob(r.session.key, packed, blob));
        ASSERT_TRUE(link.write(wire::int32BE(blob.size()) + blob));
        qint32 w = 0;
        do {
            ASSERT_TRUE(link.readInt32(w));
        } while (w == 0);
        ASSERT_EQ(w, 1);
        qint32 form = 0, len = 0;
        ASSERT_TRUE(link.readInt32(form));
        ASSERT_EQ(form, 1);
        ASSERT_TRUE(link.readInt32(len));
        QByteArray reply;
        ASSERT_TRUE(link.read(len, reply));
        QElapsedTimer clock;
        clock.start();
        if (c.sendAck) {
            ASSERT_TRUE(link.writeInt32(1));
        }
        EXPECT_TRUE(link.waitPeerClosed(10000));
        EXPECT_GE(clock.elapsed(), c.minCloseMs);
        EXPECT_LE(clock.elapsed(), c.maxCloseMs);
    }
}
