// The socket base over TCP against raw loopback peers: byte orders, lines,
// stalls, the write path and the listener.

#include "common/io_synchronizer.h"
#include "common/tcp_server.h"
#include "common/tcp_socket.h"
#include "common/tick_count.h"
#include "loopback_server.h"
#include "raw_peer.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

using namespace kolvo::test;

namespace {

// A TTCPSocket connected out to a raw peer that the test drives byte by byte.
class RawPeerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fSocket = std::make_unique<TTCPSocket>();
        fSocket->fHost = QStringLiteral("127.0.0.1");
        fSocket->fPort = fListener.port();
        fSocket->start();
        ASSERT_TRUE(fSocket->waitConnected(5000));
        fPeer = fListener.accept(5000);
        ASSERT_GE(fPeer, 0);
    }
    void TearDown() override
    {
        fSocket.reset();
        closeFd(fPeer);
    }

    RawListener fListener;
    std::unique_ptr<TTCPSocket> fSocket;
    int fPeer = -1;
};

} // namespace

TEST_F(RawPeerFixture, IntegersFollowTheSwapFlag)
{
    struct Case
    {
        QByteArray bytes;
        bool swap;
        long long expected;
        int width;
    };
    const Case cases[] = {
        {QByteArray::fromHex("00000001"), true, 1, 4},
        {QByteArray::fromHex("00000001"), false, 16777216, 4},
        {QByteArray::fromHex("fffffffe"), true, -2, 4},
        {QByteArray::fromHex("0000000000000102"), true, 258, 8},
        {QByteArray::fromHex("0201000000000000"), false, 258, 8},
        {QByteArray::fromHex("ffffffffffffffff"), false, -1, 8},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(sendAll(fPeer, c.bytes));
        if (c.width == 4) {
            int v = 0;
            ASSERT_TRUE(fSocket->readInt32(v, c.swap));
            EXPECT_EQ(v, c.expected) << c.bytes.toHex().constData();
        } else {
            long long v = 0;
            ASSERT_TRUE(fSocket->readInt64(v, c.swap));
            EXPECT_EQ(v, c.expected) << c.bytes.toHex().constData();
        }
    }
    ASSERT_TRUE(sendAll(fPeer, QByteArray::fromHex("80000000")));
    unsigned int u = 0;
    ASSERT_TRUE(fSocket->readInt32(u, true));
    EXPECT_EQ(u, 0x80000000u);
}

TEST_F(RawPeerFixture, WritesPutExactBytesOnTheWire)
{
    ASSERT_TRUE(fSocket->writeInt32(1, true));
    ASSERT_TRUE(fSocket->writeInt32(1, false));
    ASSERT_TRUE(fSocket->writeInt32(0xfffffffeu, true));
    ASSERT_TRUE(fSocket->writeInt64(258, true));
    ASSERT_TRUE(fSocket->writeInt64(258, false));
    ASSERT_TRUE(fSocket->writeData(QByteArray("xyz")));
    const QByteArray expected = QByteArray::fromHex("00000001"
                                                    "01000000"
                                                    "fffffffe"
                                                    "0000000000000102"
                                                    "0201000000000000")
                                + "xyz";
    EXPECT_EQ(recvExact(fPeer, expected.size(), 5000).toHex(), expected.toHex());
}

TEST_F(RawPeerFixture, ZeroLengthReadReturnsAtOnce)
{
    QByteArray out("stale");
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(fSocket->readData(0, out));
    EXPECT_TRUE(out.isEmpty());
    // A read that waited for data would wait at least one slice.
    EXPECT_LT(t.elapsed(), TMySocketBase::ReadWaitSliceMs);
}

TEST_F(RawPeerFixture, LinesEndWithTheirTerminatorAndStopAtZero)
{
    struct Case
    {
        QByteArray sent;
        QString terminator;
        QString expected;
    };
    const Case cases[] = {
        {"abc\r\n", "\r\n", "abc\r\n"},
        {QByteArray("a\0b\r\n", 5), "\r\n", "a"},
        {"x\ny\n", "\n", "x\n"},
        {"", "\n", "y\n"}, // the rest of the previous segment
        {"\xd0\xb4\xd0\xb0\r\n", "\r\n", QString::fromUtf8("\xd0\xb4\xd0\xb0\r\n")},
    };
    for (const Case &c : cases) {
        if (!c.sent.isEmpty()) {
            ASSERT_TRUE(sendAll(fPeer, c.sent));
        }
        QString line;
        ASSERT_TRUE(fSocket->readLn(line, c.terminator));
        EXPECT_EQ(line, c.expected);
    }
}

TEST_F(RawPeerFixture, LineOfTheFullBoundIsRead)
{
    const QByteArray body(TMySocketBase::MaxLineBytes - 2, 'a');
    ASSERT_TRUE(sendAll(fPeer, body + "\r\n"));
    QString line;
    ASSERT_TRUE(fSocket->readLn(line, QStringLiteral("\r\n")));
    EXPECT_EQ(line.size(), TMySocketBase::MaxLineBytes);
}

TEST_F(RawPeerFixture, OverlongLineEndsTheConnection)
{
    ASSERT_TRUE(sendAll(fPeer, QByteArray(TMySocketBase::MaxLineBytes + 10, 'a') + "\r\n"));
    QString line;
    EXPECT_FALSE(fSocket->readLn(line, QStringLiteral("\r\n")));
    EXPECT_TRUE(line.isEmpty());
    EXPECT_TRUE(fSocket->isTerminated());
    int v = 0;
    EXPECT_FALSE(fSocket->readInt32(v, true));
    // The peer sees its connection closed.
    recvUntilClosed(fPeer, 3000);
    EXPECT_TRUE(waitFor([&] { return fSocket->isFinished(); }, 3000));
}

TEST_F(RawPeerFixture, StalledReadEndsAfterTheTimeoutAndLaterReadsFailAtOnce)
{
    fSocket->fReadTimeout = 1000;
    ASSERT_TRUE(sendAll(fPeer, QByteArray::fromHex("0000")));
    QElapsedTimer t;
    t.start();
    int v = 0;
    EXPECT_FALSE(fSocket->readInt32(v, true));
    EXPECT_GE(t.elapsed(), 1000);
    // The socket's own time-out ended it, not the default one.
    EXPECT_LT(t.elapsed(), TMySocketBase::DefaultReadTimeoutMs);
    EXPECT_EQ(v, 0);
    t.restart();
    QByteArray out;
    EXPECT_FALSE(fSocket->readData(1, out));
    // Not a second stall: that would take the read time-out again.
    EXPECT_LT(t.elapsed(), fSocket->fReadTimeout);
}

// The whole read takes longer than the time-out; no gap between the bytes
// comes near it, however a loaded machine delays the feeder.
TEST_F(RawPeerFixture, DataThatKeepsComingIsNoStall)
{
    constexpr int Bytes = 12;
    constexpr int GapMs = 200;
    fSocket->fReadTimeout = 2000;
    ASSERT_GT(Bytes * GapMs, fSocket->fReadTimeout);
    std::thread feeder([this] {
        for (int i = 0; i < Bytes; ++i) {
            QThread::msleep(GapMs);
            sendAll(fPeer, QByteArray(1, 'x'));
        }
    });
    QByteArray out;
    EXPECT_TRUE(fSocket->readData(Bytes, out));
    feeder.join();
    EXPECT_EQ(out, QByteArray(Bytes, 'x'));
}

TEST_F(RawPeerFixture, TerminateTwiceIsTerminateOnce)
{
    fSocket->myTerminate();
    fSocket->myTerminate();
    EXPECT_TRUE(fSocket->isTerminated());
    EXPECT_FALSE(fSocket->writeInt32(1, true));
    EXPECT_TRUE(fSocket->wait(3000));
    EXPECT_EQ(recvUntilClosed(fPeer, 3000), QByteArray());
}

TEST_F(RawPeerFixture, QueuedWritesSurviveAnImmediateStop)
{
    QByteArray big(4 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    ASSERT_TRUE(fSocket->writeData(big));
    ASSERT_TRUE(fSocket->writeInt32(42, true));
    fSocket->myTerminate();
    std::thread reader([&] {
        const QByteArray got = recvUntilClosed(fPeer, 10000);
        EXPECT_EQ(got.size(), big.size() + 4);
        EXPECT_TRUE(got.startsWith(big.left(1000)));
        EXPECT_EQ(got.right(4), be32(42));
    });
    fSocket.reset();
    reader.join();
}

TEST_F(RawPeerFixture, StopIsBoundedWhenThePeerDoesNotRead)
{
    constexpr int StopMarginMs = 15000;
    // Far more than the kernel's buffers hold, so the flush cannot finish.
    ASSERT_TRUE(fSocket->writeData(QByteArray(64 * 1024 * 1024, 'z')));
    QThread::msleep(200);
    QElapsedTimer t;
    t.start();
    fSocket.reset();
    // A stop that waited for the peer would never end; the margin is for a
    // loaded machine's late wake-ups, not for the flush.
    EXPECT_LT(t.elapsed(), TMySocketBase::StopFlushMs + StopMarginMs);
}

TEST(SocketBase, WriteBeforeConnectedIsRefused)
{
    RawListener listener;
    TTCPSocket s;
    EXPECT_FALSE(s.writeInt32(1, true));
    s.fHost = QStringLiteral("127.0.0.1");
    s.fPort = listener.port();
    EXPECT_FALSE(s.writeData("x"));
    s.start();
    ASSERT_TRUE(s.waitConnected(5000));
    const int peer = listener.accept(5000);
    ASSERT_TRUE(s.writeData("y"));
    EXPECT_EQ(recvExact(peer, 1, 3000), QByteArray("y"));
    closeFd(peer);
}

TEST(SocketBase, ConnectToANameWithoutListenerFails)
{
    quint16 port;
    {
        RawListener gone;
        port = gone.port();
    }
    TTCPSocket s;
    s.fHost = QStringLiteral("127.0.0.1");
    s.fPort = port;
    s.start();
    EXPECT_FALSE(s.waitConnected(0));
    EXPECT_FALSE(s.isConnected());
    QByteArray out;
    EXPECT_FALSE(s.readData(1, out));
}

TEST(SocketBase, AddressTextIsDottedForIpv4)
{
    struct Case
    {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"::1", "::1"},
        {"fe80::1", "fe80::1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TTCPSocket::addressText(QHostAddress(QString::fromLatin1(c.in))), QString::fromLatin1(c.out));
    EXPECT_EQ(TTCPSocket::addressText(QHostAddress()), QString());
}

TEST(SocketBase, MacAddressOfBlankIpIsEmpty)
{
    EXPECT_EQ(TTCPSocket::getMacAddressByIp(QString()), QString());
    EXPECT_EQ(TTCPSocket::getMacAddressByIp(QStringLiteral("   ")), QString());
}


TEST(TcpServer, AcceptedSocketKnowsBothAddressesAndOutgoingOnlyItsOwn)
{
    std::atomic<bool> done{false};
    QString peerSeen;
    QString localSeen;
    LoopbackServerThread srv([&](TMySocketBase &s) {
        peerSeen = s.fPeerAddress;
        localSeen = s.fLocalAddress;
        s.writeInt32(7, true);
        done = true;
    });
    ASSERT_NE(srv.port(), 0);
    TTCPSocket client;
    client.fHost = QStringLiteral("127.0.0.1");
    client.fPort = srv.port();
    client.start();
    ASSERT_TRUE(client.waitConnected(5000));
    ASSERT_TRUE(waitFor([&] { return done.load(); }, 5000));
    int v = 0;
    EXPECT_TRUE(client.readInt32(v, true));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(peerSeen, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(localSeen, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(client.fPeerAddress.isEmpty());
    EXPECT_EQ(client.fLocalAddress, QStringLiteral("127.0.0.1"));
}

TEST(TcpServer, ConnectionsAreServedInParallel)
{
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    LoopbackServerThread srv([&](TMySocketBase &s) {
        ++entered;
        // The first handler blocks until the second one has started.
        while (!release && entered < 2)
            QThread::msleep(5);
        release = true;
        s.writeInt32(1, true);
    });
    TTCPSocket a;
    TTCPSocket b;
    for (TTCPSocket *c : {&a, &b}) {
        c->fHost = QStringLiteral("127.0.0.1");
        c->fPort = srv.port();
        c->start();
        ASSERT_TRUE(c->waitConnected(5000));
    }
    ASSERT_TRUE(waitFor([&] { return release.load(); }, 5000));
    int v = 0;
    EXPECT_TRUE(a.readInt32(v, true));
    EXPECT_TRUE(b.readInt32(v, true));
}

TEST(TcpServer, LastWordOfAHandlerReachesThePeer)
{
    LoopbackServerThread srv([&](TMySocketBase &s) {
        int v = 0;
        if (s.readInt32(v, true))
            s.writeData(QByteArray(256 * 1024, 'q') + be32(v + 1));
        // The handler returns at once and the connection closes behind it.
    });
    const int fd = rawConnect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, be32(41)));
    const QByteArray got = recvUntilClosed(fd, 10000);
    closeFd(fd);
    ASSERT_EQ(got.size(), 256 * 1024 + 4);
    EXPECT_EQ(got.right(4), be32(42));
}

// A peer that closes is noticed at once: what it sent before is read in
// full, and a read that needs more fails without waiting for the stall.
TEST_F(RawPeerFixture, PeerCloseEndsReadsAtOnceAfterItsBytes)
{
    ASSERT_TRUE(sendAll(fPeer, be32(5) + QByteArray("ab")));
    closeFd(fPeer);
    fPeer = -1;
    QElapsedTimer t;
    t.start();
    int v = 0;
    EXPECT_TRUE(fSocket->readInt32(v, true));
    EXPECT_EQ(v, 5);
    QByteArray out;
    EXPECT_FALSE(fSocket->readData(3, out));
    EXPECT_TRUE(fSocket->readData(2, out));
    EXPECT_EQ(out, QByteArray("ab"));
    EXPECT_FALSE(fSocket->readInt32(v, true));
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_TRUE(fSocket->isPeerClosed());
    EXPECT_TRUE(waitFor([&] { return fSocket->isFinished(); }, 2000));
}

// A read waiting for a word fails as soon as the peer goes, whether it resets
// the connection or closes it in order after half a word: not after the stall.
class PeerGoesFixture : public RawPeerFixture, public ::testing::WithParamInterface<bool>
{
};

TEST_P(PeerGoesFixture, ReadWaitingFailsAtOnce)
{
    const bool reset = GetParam();
    std::atomic<qint64> failedAfter{-1};
    std::atomic<bool> reading{false};
    QElapsedTimer t;
    t.start();
    std::thread reader([&] {
        int v = 0;
        reading = true;
        if (!fSocket->readInt32(v, true))
            failedAfter = t.elapsed();
    });
    // The read waits before the peer goes.
    EXPECT_TRUE(waitFor([&] { return reading.load(); }, 30000));
    QThread::msleep(300);
    EXPECT_EQ(failedAfter, -1) << "the read failed before the peer went";
    const qint64 goneAt = t.elapsed();
    if (reset) {
        const linger now{1, 0};
        ::setsockopt(fPeer, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
        sendAll(fPeer, QByteArray("\0\0", 2));
    }
    closeFd(fPeer);
    fPeer = -1;
    reader.join();
    EXPECT_GE(failedAfter, goneAt);
    // At once, not after the read stall time-out (how soon is the machine's speed).
    EXPECT_LT(failedAfter - goneAt, TMySocketBase::DefaultReadTimeoutMs / 2) << "not the 15 s stall";
}

INSTANTIATE_TEST_SUITE_P(ResetOrClose, PeerGoesFixture, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "PeerResets" : "PeerClosesAfterHalfAWord";
                         });

// A read deadline ends a peer that drips bytes just fast enough never to
// stall a read.
TEST_F(RawPeerFixture, ReadDeadlineEndsADrippingPeer)
{
    fSocket->fReadTimeout = 1000;
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        while (!stop) {
            sendAll(fPeer, QByteArray(1, 'd'));
            QThread::msleep(200);
        }
    });
    QElapsedTimer t;
    t.start();
    fSocket->setReadDeadline(TTickCount::getTickCount() + 1500);
    QByteArray out;
    EXPECT_FALSE(fSocket->readData(1000, out));
    const qint64 took = t.elapsed();
    stop = true;
    dripper.join();
    EXPECT_GE(took, 1400);
    EXPECT_LT(took, 1500 + TMySocketBase::ReadWaitSliceMs + 500);
    EXPECT_TRUE(fSocket->isTerminated());
}

namespace {
// Opens connections from the given source addresses and reports which of
// them the listener closed at once (its cap) and which it kept.
struct HeldConnections
{
    std::vector<int> fds;
    int keptOpen = 0;
    int closedAtOnce = 0;

    void open(quint16 port, const std::vector<QByteArray> &sources, int perSource)
    {
        for (const QByteArray &source : sources)
            for (int i = 0; i < perSource; ++i) {
                const int fd = rawConnectFrom(port, source.constData(), quint16(23000 + i));
                ASSERT_GE(fd, 0) << source.constData();
                fds.push_back(fd);
            }
        // A refused connection is closed right after its accept; a kept one
        // stays silent.
        QThread::msleep(1000);
        for (int fd : fds) {
            if (isClosed(fd))
                ++closedAtOnce;
            else
                ++keptOpen;
        }
    }
    static bool isClosed(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK) == 0;
    }
    ~HeldConnections()
    {
        // A reset leaves no port waiting.
        const linger now{1, 0};
        for (int fd : fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            closeFd(fd);
        }
    }
};

// One address in each of n networks, as the cap holds per network too.
std::vector<QByteArray> loopbackSources(int n)
{
    std::vector<QByteArray> v;
    for (int i = 0; i < n; ++i)
        v.push_back("127.0." + QByteArray::number(10 + i) + ".1");
    return v;
}
} // namespace

// Peers that close or reset right after connecting, before their
// connection is even served, free it at once.
TEST(TcpServer, PeersThatLeaveAtOnceFreeTheirConnections)
{
    std::atomic<int> active{0};
    LoopbackServerThread srv([&](TMySocketBase &s) {
        ++active;
        int v = 0;
        s.readInt32(v, true);
        --active;
    });
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        for (int i = 0; i < 60; ++i) {
            const int fd = rawConnectFrom(srv.port(), "127.0.0.4", quint16(24000 + (reset ? 100 : 0) + i));
            ASSERT_GE(fd, 0);
            if (reset) {
                const linger now{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            closeFd(fd);
        }
        QThread::msleep(300);
        EXPECT_TRUE(waitFor([&] { return active == 0; }, 1000)) << active;
    }
}

// Past the per-address cap a connection is closed at once; other
// addresses (of another network: the cap holds per network too) are still
// served; closing the held ones frees their threads.
TEST(TcpServer, ConnectionsAreCappedPerAddressAndInTotal)
{
    std::atomic<int> active{0};
    LoopbackServerThread srv([&](TMySocketBase &s) {
        ++active;
        int v = 0;
        s.readInt32(v, true); // until the peer closes
        --active;
    });
    {
        HeldConnections one;
        one.open(srv.port(), {"127.0.0.2"}, TTcpServer::MaxConnectionsPerAddress + 8);
        EXPECT_EQ(one.keptOpen, TTcpServer::MaxConnectionsPerAddress);
        EXPECT_EQ(one.closedAtOnce, 8);
        HeldConnections other;
        other.open(srv.port(), {"127.0.1.3"}, 4);
        EXPECT_EQ(other.keptOpen, 4);
        EXPECT_TRUE(waitFor([&] { return active == TTcpServer::MaxConnectionsPerAddress + 4; }, 5000));
    }
    // Peers gone: their connections end at once, not after the read stall
    // (how soon is the machine's speed).
    EXPECT_TRUE(waitFor([&] { return active == 0; }, TMySocketBase::DefaultReadTimeoutMs / 2)) << active;

    const int perSource = 30;
    const int sources = TTcpServer::MaxConnections / perSource + 2;
    HeldConnections many;
    many.open(srv.port(), loopbackSources(sources), perSource);
    EXPECT_EQ(many.keptOpen, TTcpServer::MaxConnections);
    EXPECT_EQ(many.closedAtOnce, sources * perSource - TTcpServer::MaxConnections);
}

TEST(IOSynchronizer, TwoFramesGoOutBeforeTheThirdWaits)
{
    TIOSynchronizer sync;
    EXPECT_TRUE(sync.fFrameCredit.tryAcquire(1, 0));
    EXPECT_TRUE(sync.fFrameCredit.tryAcquire(1, 0));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(sync.fFrameCredit.tryAcquire(1, 200));
    EXPECT_GE(t.elapsed(), 190);
}
