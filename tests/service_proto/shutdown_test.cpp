// A service stopped while Viewers are connected ends its connections and
// exits cleanly, without handlers outliving what they work on.

#include "service_fixture.h"

#include <QTcpSocket>
#include <QtEndian>

#include <memory>
#include <vector>

using kolvo::test::ServiceFixture;

namespace {

constexpr int ConnectMs = 5000;
constexpr int StopMs = 10000;

QByteArray bigEndian32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

} // namespace

class ServiceShutdown : public ServiceFixture
{
};

TEST_F(ServiceShutdown, StopEndsConnectionsInTheMiddleOfTheirChannels)
{
    startService();
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    const QList<QByteArray> openings = {
        QByteArray(),                                                       // nothing sent yet
        bigEndian32(6) + bigEndian32(0),                                    // waiting for the kind
        bigEndian32(6) + bigEndian32(0) + bigEndian32(3) + "idle-logon\r\n", // logon waiting for v
        bigEndian32(6) + bigEndian32(0) + bigEndian32(3) + "half",          // session-id line cut short
    };
    for (const QByteArray &opening : openings) {
        auto peer = std::make_unique<QTcpSocket>();
        peer->connectToHost(QStringLiteral("127.0.0.1"), fPort);
        ASSERT_TRUE(peer->waitForConnected(ConnectMs));
        if (!opening.isEmpty()) {
            peer->write(opening);
            ASSERT_TRUE(peer->waitForBytesWritten(ConnectMs));
        }
        peers.push_back(std::move(peer));
    }
    // The logon peer has its first word: the host is now blocked on v.
    ASSERT_TRUE(peers[2]->waitForReadyRead(ConnectMs));

    fService.terminate();
    ASSERT_TRUE(fService.waitForExit(StopMs));
    EXPECT_FALSE(fService.crashed());
    EXPECT_EQ(fService.exitCode(), 0);
    const QString err = fService.standardError();
    EXPECT_FALSE(err.contains(QStringLiteral("Sanitizer"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("QThread: Destroyed"))) << err.toStdString();
}
