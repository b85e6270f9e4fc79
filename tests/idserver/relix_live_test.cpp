// The ID-server link of the built service against the fake ID server:
// registration bytes, the server's codes, attempts and back-off.

#include "relix_fixture.h"

#include <QRegularExpression>

#include <algorithm>

using namespace kolvo::test;
using kolvo::idserver::Registration;
namespace wire = kolvo::viewer::wire;

namespace {
// How long a test waits for a registration: far beyond what a pass needs,
// since a loaded machine may take seconds to start a sanitizer build.
constexpr int RegistrationMs = 30000;
// The ID server's silence after which the service replaces its link, as
// tests set it: well beyond the test's own second between messages.
constexpr int TestSilenceMs = 6000;

// "attempt N: host:port" lines of the service's debug output, in order.
QList<QPair<int, QString>> attempts(const QString &err)
{
    QList<QPair<int, QString>> out;
    static const QRegularExpression line(QStringLiteral("ID server attempt (\\d+): (\\S+)"));
    auto it = line.globalMatch(err);
    while (it.hasNext()) {
        const auto m = it.next();
        out.append({m.captured(1).toInt(), m.captured(2)});
    }
    return out;
}
} // namespace

class RelixLive : public RelixFixture
{
protected:
    // The number of the registration whose link the host holds, once that
    // link is younger than half the test's silence limit: the newest one, or
    // else the next, which the host makes when it has given the old one up
    // for silence. 0 when none comes.
    int freshLink()
    {
        int count = 0;
        waitFor(
            [&] {
                const auto regs = fFake.registrations();
                if (regs.isEmpty() || !fFake.controlOpen() || fFake.nowMs() - regs.last().atMs >= TestSilenceMs / 2)
                    return false;
                count = regs.size();
                return true;
            },
            TestSilenceMs + RegistrationMs);
        return count;
    }
};

TEST_F(RelixLive, RegistrationCarriesTheRecordAndThePinProof)
{
    // Not ASCII: the proof is taken over the PIN's UTF-16LE bytes.
    const QString pin = QStringLiteral("p\u00e9\u4e2d4");
    IdSettings id;
    id.entryPort = fFake.listenControl();
    ASSERT_NE(id.entryPort, 0);
    id.usePin = true;
    id.pin = pin;
    writeSettings(id);
    startService();
    ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    // At its first attempt: no failed attempt and no back-off before it.
    EXPECT_EQ(attempts(serviceStderr()).size(), 1) << serviceStderr().toStdString();
    const wire::Message msg = fFake.registrations().first().msg;
    EXPECT_EQ(msg.code, 1);
    EXPECT_EQ(msg.intParam, 1);
    EXPECT_EQ(msg.stringParam2, sha512HexUtf16(pin));
    EXPECT_EQ(msg.stringParam2.size(), 128);
    EXPECT_EQ(msg.stringParam2, msg.stringParam2.toLower());
    EXPECT_TRUE(msg.data.contains("<r_version")) << msg.data.toStdString();
    EXPECT_EQ(xmlField(msg.data, QStringLiteral("id")), id.relixId);
    EXPECT_EQ(wire::versionOfRecord(msg.data), 70511);
    EXPECT_EQ(xmlField(msg.data, QStringLiteral("protocol_version")).toInt(), 7);
    // Neither PIN nor proof in the service's output.
    EXPECT_FALSE(serviceStderr().contains(msg.stringParam2));
    EXPECT_FALSE(serviceStderr().contains(pin));
}

TEST_F(RelixLive, ServerCodesDecideWhenToRegisterAgain)
{
    IdSettings id;
    id.entryPort = fFake.listenControl();
    writeSettings(id);
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("KOLVO_HOST_TEST_ID_SILENCE_MS"), QString::number(TestSilenceMs));
    startService(QString(), extra);
    ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs));
    EXPECT_TRUE(fFake.registrations().at(0).msg.stringParam2.isEmpty());
    // The link registers while the service is still starting (a loaded
    // machine may take longer than the silence limit to make its
    // certificate), and the fake has said nothing on it: the host may give
    // it up before the test speaks. The messages go on a link whose silence
    // has most of its time left.
    const int held = freshLink();
    ASSERT_GT(held, 0) << fFake.registrations().size() << " registrations\n" << serviceStderr().toStdString();

    // Messages before the limit keep the link, whatever their code or form.
    for (int i = 0; i < 4; ++i) {
        wire::Message unknown;
        unknown.code = 77 + i;
        ASSERT_TRUE(fFake.sendMessage(unknown))
            << "message " << i << ", " << fFake.registrations().size() << " registrations\n"
            << serviceStderr().toStdString();
        QThread::msleep(1000);
    }
    ASSERT_TRUE(fFake.sendRaw(wire::int64LE(9) + QByteArray("not a rec"))) << serviceStderr().toStdString();
    QThread::msleep(1000);
    EXPECT_EQ(fFake.registrations().size(), held) << serviceStderr().toStdString();
    EXPECT_TRUE(fFake.controlOpen()) << serviceStderr().toStdString();

    // Code 4: a new registration at once, not one for the silence after it.
    // The clock starts before the code is sent, so it never runs short of
    // the service's own.
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(fFake.sendCode(4));
    ASSERT_TRUE(fFake.waitForRegistrations(held + 1, RegistrationMs));
    EXPECT_LT(t.elapsed(), TestSilenceMs);

    // Silence past the limit: the link is replaced (counted from the code,
    // the last the service heard, at the latest).
    ASSERT_TRUE(fFake.waitForRegistrations(held + 2, TestSilenceMs + RegistrationMs));
    EXPECT_GE(t.elapsed(), TestSilenceMs);
}

TEST_F(RelixLive, OutOfBoundsLengthEndsTheLinkAndItIsReplaced)
{
    IdSettings id;
    id.entryPort = fFake.listenControl();
    writeSettings(id);
    startService();
    const QList<qint64> lengths = {0, -1, 10485761};
    int expected = 1;
    for (qint64 length : lengths) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(fFake.waitForRegistrations(expected, RegistrationMs));
        ASSERT_TRUE(fFake.sendRaw(wire::int64LE(length)));
        ++expected;
        ASSERT_TRUE(fFake.waitForRegistrations(expected, RegistrationMs)) << serviceStderr().toStdString();
    }
}

TEST_F(RelixLive, RedirectOnTheDefaultPathAndBack)
{
    const quint16 p1 = fFake.listenControl(QStringLiteral("127.0.0.1"));
    ASSERT_NE(p1, 0);
    ASSERT_EQ(fFake.listenControl(QStringLiteral("127.0.0.2"), p1), p1);
    const quint16 p2 = freePort();
    IdSettings id;
    id.useEntry = false;
    writeSettings(id);
    startService(QStringLiteral("%1,%2").arg(p1).arg(p2));
    ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    EXPECT_EQ(fFake.registrations().at(0).localAddress, QStringLiteral("127.0.0.1"));

    ASSERT_TRUE(fFake.sendCode(11, QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(fFake.waitForRegistrations(2, RegistrationMs));
    EXPECT_EQ(fFake.registrations().at(1).localAddress, QStringLiteral("127.0.0.2"));

    // A malformed host is ignored: the link stays.
    ASSERT_TRUE(fFake.sendCode(11, QStringLiteral("bad host/\u00e9")));
    QThread::msleep(1500);
    EXPECT_EQ(fFake.registrations().size(), 2);

    // Nothing listens on 127.0.0.3: after its attempts the next thread goes
    // back to "localhost".
    ASSERT_TRUE(fFake.sendCode(11, QStringLiteral("127.0.0.3")));
    ASSERT_TRUE(fFake.waitForRegistrations(3, 15000)) << serviceStderr().toStdString();
    EXPECT_EQ(fFake.registrations().at(2).localAddress, QStringLiteral("127.0.0.1"));
    const QString err = serviceStderr();
    EXPECT_TRUE(err.contains(QStringLiteral("127.0.0.3:%1").arg(p1)));
    EXPECT_TRUE(err.contains(QStringLiteral("127.0.0.3:%1").arg(p2)));
}

TEST_F(RelixLive, DefaultPathAlternatesThePortsAndAnEntryNeverDoes)
{
    const quint16 p1 = freePort();
    const quint16 p2 = freePort();
    IdSettings id;
    id.useEntry = false;
    writeSettings(id);
    startService(QStringLiteral("%1,%2").arg(p1).arg(p2));
    ASSERT_TRUE(waitFor([&] { return attempts(serviceStderr()).size() >= 10; }, 15000)) << serviceStderr().toStdString();
    const auto list = attempts(serviceStderr());
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(list.at(i).first, i + 1);
        EXPECT_EQ(list.at(i).second, QStringLiteral("localhost:%1").arg(i % 2 == 0 ? p1 : p2));
    }
    // A new thread starts over with the first port.
    EXPECT_EQ(list.at(9).first, 1);
    EXPECT_EQ(list.at(9).second, QStringLiteral("localhost:%1").arg(p1));
}

TEST_F(RelixLive, EntryTriesOnlyItsOwnPort)
{
    IdSettings id;
    id.entryPort = freePort();
    writeSettings(id);
    startService();
    ASSERT_TRUE(waitFor([&] { return attempts(serviceStderr()).size() >= 4; }, 15000)) << serviceStderr().toStdString();
    for (const auto &a : attempts(serviceStderr()))
        EXPECT_EQ(a.second, QStringLiteral("127.0.0.1:%1").arg(id.entryPort));
}

TEST_F(RelixLive, FirstPortRefusedSecondListening)
{
    const quint16 p1 = freePort();
    const quint16 p2 = fFake.listenControl();
    IdSettings id;
    id.useEntry = false;
    writeSettings(id);
    startService(QStringLiteral("%1,%2").arg(p1).arg(p2));
    ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    EXPECT_EQ(fFake.registrations().at(0).localPort, p2);
}

TEST_F(RelixLive, EmptyRelixIdConnectsOnlyOnceOneIsStored)
{
    IdSettings id;
    id.entryPort = fFake.listenControl();
    id.relixId.clear();
    writeSettings(id);
    startService();
    QThread::msleep(2500);
    EXPECT_TRUE(fFake.registrations().isEmpty());
    EXPECT_TRUE(attempts(serviceStderr()).isEmpty());
    storeRelixId(QStringLiteral("555666777880"));
    ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs));
    EXPECT_EQ(xmlField(fFake.registrations().at(0).msg.data, QStringLiteral("id")), QStringLiteral("555666777880"));
}

TEST_F(RelixLive, BackOffAgainstAServerThatAcceptsAndCloses)
{
    IdSettings id;
    id.entryPort = fFake.listenControl();
    writeSettings(id);
    fFake.setCloseAfterRegistration(true);
    startService(QString(), stampedLines());
    ASSERT_TRUE(fFake.waitForRegistrations(4, 4 * RegistrationMs))
        << fFake.registrations().size() << serviceStderr().toStdString();
    // Timed by the service's own clock, from each back-off it announces to
    // the first attempt of the link after it: what a link's own connect and
    // registration take, which a loaded machine stretches, is not counted.
    QList<QPair<int, qint64>> waits, attempts;
    ASSERT_TRUE(waitFor(
        [&] {
            const QString err = serviceStderr();
            waits = stampedNumbers(err, QStringLiteral("ID server: next control connection in (\\d+) ms"));
            attempts = stampedAttempts(err);
            return waits.size() >= 3 && !attempts.isEmpty() && attempts.last().second >= waits[2].second;
        },
        RegistrationMs))
        << serviceStderr().toStdString();
    // 1, 2 and 4 s: each wait at least its back-off and shorter than the
    // next doubling.
    const int base[3] = {1000, 2000, 4000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(waits[i].first, base[i]) << i;
        const auto next = std::find_if(attempts.cbegin(), attempts.cend(), [&](const QPair<int, qint64> &a) {
            return a.first == 1 && a.second >= waits[i].second;
        });
        ASSERT_NE(next, attempts.cend()) << i << serviceStderr().toStdString();
        const qint64 waited = next->second - waits[i].second;
        EXPECT_GE(waited, base[i]) << i;
        EXPECT_LT(waited, 2 * base[i]) << i;
    }
}
