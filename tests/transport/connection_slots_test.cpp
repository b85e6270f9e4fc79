// The listener's connection slots: the caps per address and per network, and
// a full table that lets a newcomer in by ending the oldest connection still
// in its opening, past its grace and from a crowded network. First the
// table's rules on their own, then the listener with real peers.

#include "common/connection_table.h"
#include "loopback_server.h"
#include "raw_peer.h"
#include "test_env.h"

#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

using kolvo::test::closeFd;
using kolvo::test::LoopbackServerThread;
using kolvo::test::rawConnectFrom;
using kolvo::test::sendAll;
using kolvo::test::waitFor;

namespace {
constexpr int Total = TTcpServer::MaxConnections;
constexpr int PerAddress = TTcpServer::MaxConnectionsPerAddress;
constexpr qint64 Grace = TConnectionTable::OpeningGraceMs;

const TConnectionTable::TEstablished NoneEstablished = [](TConnectionTable::TId) { return false; };

TConnectionTable::TId admit(TConnectionTable &table, const QString &address, qint64 now,
                            TConnectionTable::TId *displaced = nullptr,
                            const TConnectionTable::TEstablished &established = NoneEstablished)
{
    TConnectionTable::TId unused = 0;
    return table.admit(address, now, established, displaced ? displaced : &unused);
}
} // namespace

// The cap per address holds per network too: IPv4 /24 (an IPv4-mapped
// address counts as IPv4) and IPv6 /64.
TEST(ConnectionTable, TheCapHoldsPerAddressAndPerNetwork)
{
    struct Case
    {
        const char *name;
        std::function<QString(int)> holder; // the i-th of PerAddress held connections
        QString sameNetwork;                // refused next
        QString otherNetwork;               // admitted next
    };
    const Case cases[] = {
        {"one address", [](int) { return QStringLiteral("127.1.0.5"); }, QStringLiteral("127.1.0.5"),
         QStringLiteral("127.2.0.5")},
        {"one /24", [](int i) { return QStringLiteral("127.1.0.%1").arg(i + 1); }, QStringLiteral("127.1.0.200"),
         QStringLiteral("127.1.1.200")},
        {"one /24, IPv4-mapped", [](int i) { return QStringLiteral("203.0.113.%1").arg(i + 1); },
         QStringLiteral("::ffff:203.0.113.200"), QStringLiteral("::ffff:203.0.114.200")},
        {"one /64", [](int i) { return QStringLiteral("2001:db8:1:2::%1").arg(i + 1, 0, 16); },
         QStringLiteral("2001:db8:1:2:ffff::1"), QStringLiteral("2001:db8:1:3::1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TConnectionTable table(Total, PerAddress, PerAddress);
        for (int i = 0; i < PerAddress; ++i)
            ASSERT_NE(admit(table, c.holder(i), 0), 0u) << i;
        EXPECT_EQ(admit(table, c.sameNetwork, 0), 0u);
        EXPECT_NE(admit(table, c.otherNetwork, 0), 0u);
        EXPECT_EQ(table.size(), PerAddress + 1);
    }
}

// A full table: within the grace nobody is let in; past it, a newcomer
// takes the slot of the oldest connection that has not finished its
// opening; established ones are never ended for it, nor a connection of a
// network that holds no more than the newcomer's, so the peers of crowded
// networks never end each other's connections in turn.
TEST(ConnectionTable, AFullTableEndsTheOldestOpeningConnectionOfACrowdedNetworkPastItsGrace)
{
    constexpr int Slots = 6;
    TConnectionTable table(Slots, PerAddress, PerAddress);
    std::vector<TConnectionTable::TId> ids;
    // Three each from two networks, a millisecond apart.
    for (int i = 0; i < Slots; ++i)
        ids.push_back(admit(table, QStringLiteral("127.%1.0.%2").arg(1 + i % 2).arg(i + 1), i));
    ASSERT_EQ(table.size(), Slots);
    std::vector<TConnectionTable::TId> established{ids[0]};
    const auto isEstablished = [&](TConnectionTable::TId id) {
        return std::find(established.begin(), established.end(), id) != established.end();
    };

    TConnectionTable::TId displaced = 99;
    EXPECT_EQ(admit(table, QStringLiteral("127.9.0.1"), Grace - 1, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, 0u);
    // ids[0] is the oldest but established: ids[1] goes.
    EXPECT_NE(admit(table, QStringLiteral("127.9.0.1"), Grace + 1, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, ids[1]);
    EXPECT_EQ(table.size(), Slots);
    EXPECT_EQ(table.networkCount(QStringLiteral("127.2.0.0/24")), 2);
    // Network 1 holds 3, network 2 holds 2: a peer of network 2 may not end
    // a connection of network 1 (it would then hold as many), nor one of
    // its own.
    EXPECT_EQ(admit(table, QStringLiteral("127.2.0.50"), Grace + 10, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, 0u);
    // A second newcomer of network 9 (which holds 1) takes the slot of the
    // oldest opening one of network 1 (which holds 3): ids[2].
    EXPECT_NE(admit(table, QStringLiteral("127.9.0.2"), Grace + 20, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, ids[2]);
    // A newcomer of a network that holds none takes a slot from any network
    // holding two: the oldest opening one is ids[3], of network 2.
    EXPECT_NE(admit(table, QStringLiteral("127.10.0.1"), Grace + 30, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, ids[3]);
    // Networks 1, 2, 9 and 10 hold 2, 1, 2 and 1: a third peer of network 9
    // finds no network holding two more, until a slot is freed.
    EXPECT_EQ(admit(table, QStringLiteral("127.9.0.3"), Grace + 30, &displaced, isEstablished), 0u);
    table.remove(ids[5]);
    table.remove(ids[5]);
    EXPECT_EQ(table.networkCount(QStringLiteral("127.2.0.0/24")), 0);
    EXPECT_NE(admit(table, QStringLiteral("127.9.0.3"), Grace + 40, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, 0u);
    EXPECT_EQ(table.size(), Slots);
}

namespace {
// True once the listener has closed fd (without waiting).
bool closedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void resetClose(int fd)
{
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    closeFd(fd);
}

// Source ports of this file's peers: below the system's ephemeral range,
// apart from those of the other transport tests.
constexpr quint16 FirstSourcePort = 27000;
constexpr int Networks = Total / PerAddress;
constexpr int AddressesPerNetwork = 4;
constexpr int WordEstablished = 1;
} // namespace

// The listener with a full table of silent peers from eight networks, half
// of them marked established by their handler: a newcomer from a ninth
// network is refused within the grace and let in past it, in place of the
// oldest silent one; the established ones stay.
TEST(ConnectionSlots, ListenerLetsANewcomerInPlaceOfTheOldestSilentPeerPastItsGrace)
{
    std::atomic<int> established{0};
    LoopbackServerThread srv([&](TMySocketBase &s) {
        int word = 0;
        if (!s.readInt32(word, true))
            return;
        if (word == WordEstablished) {
            s.markEstablished();
            ++established;
        }
        s.readInt32(word, true); // until the peer or the listener closes
    });
    // The first half (the oldest) say they are established; the rest stay
    // silent.
    std::vector<int> fds;
    auto closeAll = qScopeGuard([&] {
        for (int fd : fds)
            resetClose(fd);
    });
    for (int n = 0; n < Networks; ++n)
        for (int i = 0; i < PerAddress; ++i) {
            const QByteArray source = "127." + QByteArray::number(n + 1) + ".0." +
                                      QByteArray::number(i % AddressesPerNetwork + 1);
            const quint16 sourcePort = quint16(FirstSourcePort + n * PerAddress + i);
            const int fd = rawConnectFrom(srv.port(), source.constData(), sourcePort);
            ASSERT_GE(fd, 0) << source.constData();
            fds.push_back(fd);
            if (n < Networks / 2) {
                ASSERT_TRUE(sendAll(fd, kolvo::test::be32(WordEstablished)));
            }
        }
    ASSERT_TRUE(waitFor([&] { return srv.active() == Total && established == Total / 2; }, 10000))
        << srv.active() << " served, " << established << " established";

    const quint16 newcomerPort = FirstSourcePort + Total;
    const int early = rawConnectFrom(srv.port(), "127.0.0.1", newcomerPort);
    ASSERT_GE(early, 0);
    EXPECT_TRUE(waitFor([&] { return closedByPeer(early); }, 2000)) << "a newcomer within the grace is let in";
    resetClose(early);

    QThread::msleep(Grace);
    const int late = rawConnectFrom(srv.port(), "127.0.0.1", newcomerPort + 1);
    ASSERT_GE(late, 0);
    fds.push_back(late);
    const int oldestSilent = fds[Total / 2];
    EXPECT_TRUE(waitFor([&] { return closedByPeer(oldestSilent); }, 3000)) << "the oldest silent peer is still served";
    QThread::msleep(500);
    EXPECT_FALSE(closedByPeer(late)) << "the newcomer past the grace was refused";
    int closed = 0;
    for (int fd : fds)
        closed += closedByPeer(fd) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(srv.active(), Total);
}
