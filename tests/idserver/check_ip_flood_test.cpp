// The built service's check-IP map against a flood: thousands of records of
// the largest size from 16 addresses, then a Viewer's record from another
// address, which the relay handshake then answers with.

#include "relix_fixture.h"
#include "source_socket.h"

#include <QElapsedTimer>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

using namespace kolvo::test;
using kolvo::idserver::RelayRecord;
using kolvo::idserver::RelayScript;
using namespace kolvo::viewer;

namespace {
constexpr int RegistrationMs = 5000;
constexpr int RelayMs = 40000;
constexpr int Records = 6000;
constexpr int Flooders = 16;
// A flooder's connections at once.
constexpr int ConnectionsPerFlooder = 8;
// The map's bound on one entry: key and value in UTF-16 bytes.
constexpr int EntryBytes = 64 * 1024;
constexpr int KeyChars = 16;
// The service closes a record's connection once it has read it, and within
// its opening deadline (10 s) of taking it; a loaded machine may keep the
// connection in the listener's queue long before that.
constexpr int CloseWaitMs = 60000;
constexpr int NoClearingMs = 3600000;
// Source ports below the system's ephemeral range (from which tests draw
// the ports their services listen on), one per record of a flooder.
constexpr quint16 FirstSourcePort = 28000;

// How a record's channel ended, so that a short count says why.
enum class Outcome { Stored, NotConnected, NotSent, NotClosed };

// One check-IP channel from source: the record, then the service's close.
Outcome storeFrom(quint16 port, const QByteArray &source, quint16 sourcePort, const QByteArray &channel)
{
    const int fd = kolvo::test::connectFrom(port, source, sourcePort);
    if (fd < 0)
        return Outcome::NotConnected;
    bool closed = false;
    qsizetype sent = 0;
    while (sent < channel.size()) {
        const ssize_t n = ::send(fd, channel.constData() + sent, size_t(channel.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    QElapsedTimer t;
    t.start();
    char scratch[256];
    while (!closed && t.elapsed() < CloseWaitMs) {
        pollfd p{fd, POLLIN, 100};
        if (::poll(&p, 1, 100) > 0)
            closed = ::recv(fd, scratch, sizeof scratch, 0) <= 0;
    }
    kolvo::test::resetClose(fd);
    if (sent != channel.size())
        return Outcome::NotSent;
    return closed ? Outcome::Stored : Outcome::NotClosed;
}

QByteArray checkIpChannel(const QString &key, const QString &value)
{
    wire::Message m;
    m.stringParam = key;
    m.stringParam2 = value;
    const QByteArray xml = m.toXml();
    return wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(xml.size()) + xml;
}
} // namespace

class CheckIpFlood : public RelixFixture
{
protected:
    void startLinked()
    {
        IdSettings id;
        id.entryPort = fFake.listenControl();
        fViewerPort = fFake.listenViewer();
        ASSERT_NE(fViewerPort, 0);
        writeSettings(id);
        // No clearing of the map during the test: the flood fills it
        // whatever the machine's pace, and no record goes before it is read.
        QProcessEnvironment env;
        env.insert(QStringLiteral("KOLVO_HOST_TEST_CHECK_IP_CLEAR_MS"), QString::number(NoClearingMs));
        startService(QString(), env);
        ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    }
    // The relay handshake's check-IP answer for key.
    RelayRecord relayFor(const QString &key)
    {
        RelayScript script;
        script.key = key;
        fFake.setRelayScript(script);
        const int before = fFake.relays().size();
        EXPECT_TRUE(fFake.sendCode(5));
        EXPECT_TRUE(fFake.waitForRelays(before + 1, RelayMs));
        const auto list = fFake.relays();
        return list.size() > before ? list.at(before) : RelayRecord();
    }
};

// 6000 records of 64 KiB from 16 addresses, each in a network of its own,
// are more than the map holds: the Viewer's record stored right after is
// still the answer.
TEST_F(CheckIpFlood, ViewerRecordIsAnsweredAfterAFloodFromSixteenAddresses)
{
    startLinked();
    // A character of two UTF-8 bytes: each record is 64 KiB on the wire too.
    const QString large(EntryBytes / 2 - KeyChars, QChar(0x00E9));
    // Counted by outcome, in Outcome's order.
    std::array<std::atomic<int>, 4> outcomes{};
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> flooders;
    for (int f = 0; f < Flooders * ConnectionsPerFlooder; ++f) {
        flooders.emplace_back([&, f] {
            const QByteArray source = "127." + QByteArray::number(f % Flooders + 1) + ".0.1";
            for (int i = f; i < Records; i += Flooders * ConnectionsPerFlooder) {
                const QString key = QStringLiteral("flood-%1").arg(i).leftJustified(KeyChars, QLatin1Char('.'));
                // Records of one address differ in i / Flooders, whatever the lane.
                const quint16 sourcePort = quint16(FirstSourcePort + i / Flooders);
                ++outcomes[size_t(storeFrom(fPort, source, sourcePort, checkIpChannel(key, large)))];
            }
        });
    }
    for (std::thread &t : flooders)
        t.join();
    RecordProperty("flood_ms", int(clock.elapsed()));
    EXPECT_EQ(outcomes[size_t(Outcome::Stored)], Records)
        << outcomes[size_t(Outcome::NotConnected)] << " not connected, " << outcomes[size_t(Outcome::NotSent)]
        << " not sent whole, " << outcomes[size_t(Outcome::NotClosed)] << " not closed within " << CloseWaitMs << " ms";

    const QString key = QStringLiteral("viewer-key-1");
    const QString value = QStringLiteral("192.0.2.10 5650");
    ASSERT_TRUE(directViewer().checkIp(key, value));
    const RelayRecord rec = relayFor(key);
    EXPECT_TRUE(rec.gotAnswer);
    EXPECT_EQ(rec.answer, wire::utf16le(value)) << "flood took " << clock.elapsed() << " ms";
}
