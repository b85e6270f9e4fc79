// The service's debug stream says why it closed a connection, in words a
// person can act on, and never carries a password or a session key.

#include "service_fixture.h"

#include <QElapsedTimer>
#include <QThread>

using namespace kolvo::viewer;
using kolvo::test::ServiceFixture;

namespace {

class CloseReasons : public ServiceFixture
{
protected:
    void SetUp() override
    {
        // Turns on the kolvo.host debug category and makes Qt write its log to stderr, which is
        // where the close reasons are read from.
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.host.debug=true"));
        extra.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        // Read while the service runs, without an event loop here.
        fService.setErrorFile(fEnv.root() + QStringLiteral("/service-stderr.txt"));
        // The error file is set before this call, so it is in place for the process that
        // startService launches.
        startService(extra);
    }

    // Polls the service's whole stderr every 50 ms until it contains text, and returns false once
    // more than ms have passed without a match.
    bool stderrSays(const QString &text, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!serviceStderr().contains(text)) {
            if (t.elapsed() > ms)
                return false;
            QThread::msleep(50);
        }
        return true;
    }
};

} // namespace

// Each case sends an opening the service must refuse, then waits for the service to close the link
// and log the matching reason. For example, an opening word of 5 is below the minimum of 6, and a
// check-IP length of 52428800 is past its bound.
TEST_F(CloseReasons, EachEarlyCloseIsNamed)
{
    Viewer v = viewer();
    const Session s = logonOk();
    const QString unknownId = Viewer::newSessionId();
    const struct
    {
        const char *name;
        QByteArray bytes;
        QString said;
    } cases[] = {
        {"opening word too small", wire::openingWords(5, 0, wire::KindLogon) + wire::sessionLine(unknownId),
         QStringLiteral("closed: opening word 5 below 6")},
        {"channel without a session", wire::openingWords(6, 0, wire::KindCommand) + wire::sessionLine(unknownId),
         QStringLiteral("closed: channel kind 2 without a live session")},
        {"wrong session-key proof",
         wire::openingWords(6, 0, wire::KindCommand) + wire::sessionLine(s.id) + wire::int32BE(16) +
             QByteArray(16, 'p'),
         QStringLiteral("closed: session-key proof failed or cut short")},
        {"check-IP record past its bound",
         wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(52428800),
         QStringLiteral("closed: check-IP record length 52428800 out of bounds")},
    };
    // All cases share one Viewer, and the service's stderr only grows, so each match is looked for
    // in everything logged so far.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(v.sendAndWaitClose(c.bytes, 20000));
        EXPECT_TRUE(stderrSays(c.said, 5000)) << serviceStderr().toStdString();
    }
}

// Three refused passwords, then a real logon and command 5. Only after that is the whole debug
// stream searched for the wrong password, the real one, and the session key in hex (any case) and
// in Base64.
TEST_F(CloseReasons, NoPasswordOrSessionKeyReachesTheDebugStream)
{
    Viewer v = viewer();
    const QString wrong = QStringLiteral("not the password 9731");
    LogonOptions o;
    o.passwords = QStringList{wrong, wrong, wrong};
    const LogonResult refused = v.logon(Viewer::newSessionId(), o);
    EXPECT_EQ(refused.refusals.size(), 3);
    EXPECT_TRUE(stderrSays(QStringLiteral("ends after its last refusal: 3 wrong passwords"), 10000))
        << serviceStderr().toStdString();
    const Session s = logonOk();
    ASSERT_TRUE(s.valid());
    EXPECT_TRUE(v.command(s, 5).done);

    // Read once, after every step has run, so every line logged by the steps above is searched.
    const QString said = serviceStderr();
    EXPECT_FALSE(said.contains(wrong));
    EXPECT_FALSE(said.contains(Password));
    EXPECT_FALSE(said.contains(QString::fromLatin1(s.key.toHex()), Qt::CaseInsensitive));
    EXPECT_FALSE(said.contains(QString::fromLatin1(s.key.toBase64())));
}
