// Peers much faster than the service reads them, each for seconds: Viewers
// before any password and after a logon, and local settings clients. The
// service holds only what its readers asked for plus the bounded read-ahead
// and queues, ends the peers that overrun a queue, and afterwards serves a
// fresh logon as before.

#include "flood_fixture.h"

#include "common/framed_block.h"
#include "relix/relix_settings_codes.h"

#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::FloodFixture;
using kolvo::test::RawSettingsClient;
using kolvo::test::waitFor;

namespace {

constexpr int LogonFloodMs = 20000;
constexpr int InputFloodMs = 10000;
constexpr int SettingsFloodMs = 10000;
constexpr int StallMs = 500;
constexpr int LogonFlooders = 4;
constexpr int FloodChunkBytes = 64 * 1024;
// Local settings connections the service serves at once.
constexpr int SettingsConnectionCap = 16;

class Floods : public FloodFixture
{
protected:
    // The flood service with its settings endpoint found and serving.
    void startWithSettings(QString &endpoint)
    {
        startFloodService();
        endpoint = settingsEndpoint();
        ASSERT_FALSE(endpoint.isEmpty());
        ASSERT_TRUE(settingsServed());
    }
};

// One sealed code-4 packet carrying a single input record, as the Viewer
// sends it on a screen channel.
QByteArray inputPacket(const Session &session)
{
    QByteArray packed;
    QByteArray blob;
    if (!wire::zstdCompress(screen::inputRecord(1, 0, 10, 10, 0), packed) ||
        !wire::encryptBlob(session.key, packed, blob))
        return QByteArray();
    return wire::int32BE(screen::Input) + wire::int32BE(blob.size()) + blob;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Builds, Floods, ::testing::ValuesIn(kolvo::test::BothHostBuilds), kolvo::test::hostBuildName);

// Four Viewers do the opening, the clear preamble and the TLS handshake of a
// logon and then send idle turn words as fast as the service takes them.
TEST_P(Floods, PreLogonIdleTurnWords)
{
    startFloodService();
    ASSERT_TRUE(logonOk().valid());
    const qint64 before = settledPeakKb();

    std::atomic<int> flooding{0};
    std::atomic<qint64> pushed{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < LogonFlooders; ++i) {
        flooders.emplace_back([&] {
            Link link;
            TlsTurns turns(link);
            qint32 w0 = 0, w1 = 0;
            if (!link.connectTo(QStringLiteral("127.0.0.1"), fPort) ||
                !link.write(wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(Viewer::newSessionId())) ||
                !link.readInt32(w0) || !link.writeInt32(5) || !link.readInt32(w1) || !link.startTls() ||
                !turns.start())
                return;
            ++flooding;
            link.setReadTimeout(StallMs);
            const QByteArray chunk = wire::int32LE(TlsTurns::Nothing).repeated(FloodChunkBytes / 4);
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < LogonFloodMs && link.isOpen()) {
                if (link.write(chunk))
                    pushed += chunk.size();
            }
        });
    }
    for (std::thread &f : flooders)
        f.join();
    EXPECT_EQ(flooding, LogonFlooders);
    // They did flood: far more than the service has read of it.
    EXPECT_GT(pushed, 4 * FloodChunkBytes);
    expectWithinCeiling(before);
}

// A logged-on Viewer sends input packets on its screen channel as fast as
// the service takes them, while the input relay waits for the worker's
// answer to each.
TEST_P(Floods, LoggedOnViewerInput)
{
    startFloodService();
    auto client = openScreen(ScreenSettings{});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendInput(screen::inputRecord(1, 0, 5, 5, 0)));
    ASSERT_TRUE(waitForEvents(QStringLiteral("input1"), 1, FrameWaitMs));
    const qint64 before = settledPeakKb();

    const QByteArray packet = inputPacket(client->session());
    ASSERT_FALSE(packet.isEmpty());
    const QByteArray chunk = packet.repeated(FloodChunkBytes / packet.size());
    client->link().setReadTimeout(StallMs);
    QElapsedTimer t;
    t.start();
    qint64 pushed = 0;
    while (t.elapsed() < InputFloodMs && client->link().isOpen()) {
        if (client->link().write(chunk))
            pushed += chunk.size();
    }
    EXPECT_GT(pushed, 4 * FloodChunkBytes);
    // The relay went on passing input at its own pace meanwhile.
    EXPECT_GT(events(QStringLiteral("input1")).size(), 2u);
    client.reset();
    expectWithinCeiling(before);
}

// A settings client sends status requests and never reads the replies: the
// requests wait in the read-ahead and the replies within their bound (a
// client ended for passing it comes back and goes on).
TEST_P(Floods, SettingsRequestsWithoutReadingTheReplies)
{
    QString endpoint;
    ASSERT_NO_FATAL_FAILURE(startWithSettings(endpoint));
    const qint64 before = settledPeakKb();

    const QByteArray frame = RawSettingsClient::frameOfEmptyRecords(TSettingsIpc::GetStatus, 64);
    RawSettingsClient client(endpoint);
    int framesSent = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < SettingsFloodMs) {
        if (!client.isOpen() && !client.open())
            break;
        if (client.send(frame, StallMs))
            ++framesSent;
        else if (client.closedWithin(0))
            client.close();
    }
    client.close();
    EXPECT_GT(framesSent, 0);
    EXPECT_TRUE(settingsServed());
    expectWithinCeiling(before);
}

// Frames that each inflate to the most empty requests a block may hold: a
// block's records past the received-record bound end the connection before
// any of them is held.
TEST_P(Floods, SettingsFramesOfTheMostEmptyRequests)
{
    QString endpoint;
    ASSERT_NO_FATAL_FAILURE(startWithSettings(endpoint));
    const qint64 before = settledPeakKb();

    const int most = int(kolvo::framed::MaxFrameLength / kolvo::framed::recordCost(0));
    const QByteArray frame = RawSettingsClient::frameOfEmptyRecords(TSettingsIpc::GetStatus, most);
    int ended = 0;
    for (int i = 0; i < 20; ++i) {
        RawSettingsClient client(endpoint);
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.handshakeAnswered(2000));
        if (client.send(frame, 2000) && client.closedWithin(5000))
            ++ended;
    }
    EXPECT_EQ(ended, 20);
    EXPECT_TRUE(settingsServed());
    expectWithinCeiling(before);
}

// A hundred settings connections held open at once: the first ones, up to
// the cap, are served; every one past it is closed at once.
TEST_P(Floods, SettingsConnectionsPastTheCap)
{
    QString endpoint;
    ASSERT_NO_FATAL_FAILURE(startWithSettings(endpoint));
    const qint64 before = peakKb();

    std::vector<std::unique_ptr<RawSettingsClient>> clients;
    std::vector<bool> served;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<RawSettingsClient>(endpoint));
        ASSERT_TRUE(clients.back()->open());
        served.push_back(clients.back()->handshakeAnswered(2000));
        if (!served.back()) {
            EXPECT_TRUE(clients.back()->closedWithin(1000)) << "connection " << i;
        }
    }
    // The agent panel the service started may hold one of the places.
    int first = 0;
    while (first < int(served.size()) && served[first])
        ++first;
    EXPECT_GE(first, SettingsConnectionCap - 1);
    EXPECT_LE(first, SettingsConnectionCap);
    for (size_t i = size_t(first); i < served.size(); ++i)
        EXPECT_FALSE(served[i]) << "connection " << i;

    clients.clear();
    EXPECT_TRUE(settingsServed());
    expectWithinCeiling(before);
}
