// The listener's connection slots: the cap per address, the same cap per
// network while the table is under pressure, networks whose connections end
// unfinished waiting, and a full table that lets a newcomer in at once by
// ending a connection still in its opening. First the table's rules on their
// own, then the listener with real peers.

#include "common/connection_table.h"
#include "common/tcp_server.h"
#include "common/tcp_socket.h"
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
constexpr int Pressure = Total * TConnectionTable::PressurePercent / 100;
constexpr qint64 Base = TConnectionTable::PenaltyBaseMs;

const TConnectionTable::TEstablished NoneEstablished = [](TConnectionTable::TId) { return false; };

TConnectionTable::TId admit(TConnectionTable &table, const QString &address, qint64 now,
                            TConnectionTable::TId *displaced = nullptr,
                            const TConnectionTable::TEstablished &established = NoneEstablished, bool vouched = false)
{
    TConnectionTable::TId unused = 0;
    return table.admit(address, now, vouched, established, displaced ? displaced : &unused);
}

QString net(int n)
{
    return QStringLiteral("127.%1.0.0/24").arg(n);
}

// Fills the table with one connection each from count networks 10.0.x.0/24
// (or 10.1.x.0/24 past 256): none of them crowded, none recorded.
void fillFromSingles(TConnectionTable &table, int count, qint64 now = 0)
{
    for (int i = 0; i < count; ++i)
        ASSERT_NE(admit(table, QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256), now), 0u) << i;
}
} // namespace

// A network is an IPv4 /24 (an IPv4-mapped address counting as IPv4) or an
// IPv6 /48, so that one holder of many /64s is one network; the check-IP
// map's link networks count IPv6 per /64.
TEST(ConnectionTable, NetworksAreIPv4Per24AndIPv6Per48AndLinksPer64)
{
    struct Case
    {
        const char *address;
        const char *network;
        const char *link;
    };
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.0/24", "203.0.113.0/24"},
        {"::ffff:203.0.113.7", "203.0.113.0/24", "203.0.113.0/24"},
        {"2001:db8:1:2:3::1", "2001:db8:1::/48", "2001:db8:1:2::/64"},
        {"2001:db8:1:ff00::1", "2001:db8:1::/48", "2001:db8:1:ff00::/64"},
        {"not an address", "not an address", "not an address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(TTCPSocket::networkText(QString::fromLatin1(c.address)), QString::fromLatin1(c.network));
        EXPECT_EQ(TTCPSocket::linkNetworkText(QString::fromLatin1(c.address)), QString::fromLatin1(c.link));
    }
}

// The cap per address always holds. The same cap per network (IPv4 /24, an
// IPv4-mapped address counting as IPv4; IPv6 /48) bites only while the table
// is under pressure: with room, the other addresses of a crowded network get
// in.
TEST(ConnectionTable, TheCapHoldsPerAddressAlwaysAndPerNetworkUnderPressure)
{
    struct Case
    {
        const char *name;
        std::function<QString(int)> holder; // the i-th of PerAddress held connections
        QString sameNetwork;                // refused under pressure
        QString otherNetwork;               // admitted under pressure
        bool sameAdmittedWithRoom;
    };
    const Case cases[] = {
        {"one address", [](int) { return QStringLiteral("127.1.0.5"); }, QStringLiteral("127.1.0.5"),
         QStringLiteral("127.2.0.5"), false},
        {"one /24", [](int i) { return QStringLiteral("127.1.0.%1").arg(i + 1); }, QStringLiteral("127.1.0.200"),
         QStringLiteral("127.1.1.200"), true},
        {"one /24, IPv4-mapped", [](int i) { return QStringLiteral("203.0.113.%1").arg(i + 1); },
         QStringLiteral("::ffff:203.0.113.200"), QStringLiteral("::ffff:203.0.114.200"), true},
        {"one /64", [](int i) { return QStringLiteral("2001:db8:1:2::%1").arg(i + 1, 0, 16); },
         QStringLiteral("2001:db8:1:2:ffff::1"), QStringLiteral("2001:db8:2:2::1"), true},
        {"a /64 each in one /48", [](int i) { return QStringLiteral("2001:db8:1:%1::1").arg(i + 1, 0, 16); },
         QStringLiteral("2001:db8:1:ffff::1"), QStringLiteral("2001:db8:2::1"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TConnectionTable roomy(Total, PerAddress, PerAddress);
        for (int i = 0; i < PerAddress; ++i)
            ASSERT_NE(admit(roomy, c.holder(i), 0), 0u) << i;
        EXPECT_EQ(admit(roomy, c.sameNetwork, 0) != 0, c.sameAdmittedWithRoom);

        TConnectionTable pressed(Total, PerAddress, PerAddress);
        fillFromSingles(pressed, Pressure - PerAddress);
        for (int i = 0; i < PerAddress; ++i)
            ASSERT_NE(admit(pressed, c.holder(i), 0), 0u) << i;
        ASSERT_TRUE(pressed.underPressure());
        EXPECT_EQ(admit(pressed, c.sameNetwork, 0), 0u);
        EXPECT_NE(admit(pressed, c.otherNetwork, 0), 0u);
        EXPECT_EQ(pressed.size(), Pressure + 1);
    }
}

// A full table lets a newcomer in at once, however young the connections
// in it: in place of the oldest opening connection of the network holding
// the most (more than the newcomer's), never an established one. The
// network that gave it up waits while the table is under pressure, and is
// the first to give up a slot again.
TEST(ConnectionTable, AFullTableMakesRoomAtOnceAndTheNetworkThatGaveUpASlotWaits)
{
    constexpr int Slots = 8;
    TConnectionTable table(Slots, PerAddress, PerAddress);
    std::vector<TConnectionTable::TId> ids;
    // Networks 1, 2 and 3 hold 4, 2 and 2, all admitted at the same tick.
    for (int n : {1, 1, 1, 1, 2, 2, 3, 3})
        ids.push_back(admit(table, QStringLiteral("127.%1.0.%2").arg(n).arg(ids.size() + 1), 0));
    std::vector<TConnectionTable::TId> established{ids[0]};
    const auto isEstablished = [&](TConnectionTable::TId id) {
        return std::find(established.begin(), established.end(), id) != established.end();
    };

    // ids[0] is the oldest of network 1 but established: ids[1] goes.
    TConnectionTable::TId displaced = 99;
    EXPECT_NE(admit(table, QStringLiteral("127.9.0.1"), 0, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, ids[1]);
    EXPECT_EQ(table.size(), Slots);
    EXPECT_TRUE(table.waiting(net(1), 0));
    EXPECT_FALSE(table.waiting(net(2), 0));
    // Network 1 waits: refused while the table is under pressure.
    EXPECT_EQ(admit(table, QStringLiteral("127.1.0.50"), Base - 1, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, 0u);
    // Network 2 holds 2, as many as network 3 and fewer than network 1;
    // network 1 gave up a slot lately, so its oldest opening one goes first.
    EXPECT_NE(admit(table, QStringLiteral("127.2.0.50"), 10, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, ids[2]);
    // Network 9 holds 1; networks 1, 2 and 3 hold 2, 3 and 2: network 1's
    // last opening one goes.
    EXPECT_NE(admit(table, QStringLiteral("127.9.0.2"), 20, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, ids[3]);
    // Network 2 holds 3, the most: a newcomer of network 2 finds no network
    // holding more, and network 1 has only its established one left.
    EXPECT_EQ(admit(table, QStringLiteral("127.2.0.51"), 30, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, 0u);
    // With every connection established, nobody makes room.
    established = ids;
    EXPECT_EQ(admit(table, QStringLiteral("127.10.0.1"), 40, &displaced, [](TConnectionTable::TId) { return true; }),
              0u);
    EXPECT_EQ(displaced, 0u);
    EXPECT_EQ(table.size(), Slots);
}

// A network's wait grows with its connections that end unfinished while the
// table is under pressure, holds only while it is, and starts over after
// quiet time; with room, or for established connections and those the table
// was told ended finished, an end counts against nobody. The records stay
// within their bound.
TEST(ConnectionTable, ANetworkWhoseConnectionsEndUnfinishedWaitsLongerWithRepeats)
{
    constexpr int Slots = 8;
    // One short of the pressure line: a peer's own slot reaches it.
    constexpr int Fillers = Slots * TConnectionTable::PressurePercent / 100 - 1;
    const QString peer = QStringLiteral("127.1.0.1");
    TConnectionTable table(Slots, PerAddress, PerAddress);
    fillFromSingles(table, Fillers);
    qint64 now = 1000000;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const TConnectionTable::TId id = admit(table, peer, now);
        ASSERT_TRUE(table.underPressure());
        table.remove(id, now, true);
        const qint64 wait = Base << repeat;
        EXPECT_TRUE(table.waiting(net(1), now + wait - 1)) << repeat;
        EXPECT_FALSE(table.waiting(net(1), now + wait)) << repeat;
        now += wait;
    }
    // With room the waiting network gets in; under pressure it does not.
    table.remove(admit(table, peer, now), now, true);
    ASSERT_TRUE(table.waiting(net(1), now));
    ASSERT_NE(admit(table, peer, now), 0u);
    ASSERT_TRUE(table.underPressure());
    EXPECT_EQ(admit(table, peer, now), 0u);
    EXPECT_NE(admit(table, QStringLiteral("127.2.0.1"), now), 0u);

    // Quiet time: the next unfinished end waits the base again.
    now += TConnectionTable::PenaltyForgetMs + TConnectionTable::PenaltyMaxMs;
    TConnectionTable quiet(Slots, PerAddress, PerAddress);
    fillFromSingles(quiet, Fillers);
    for (qint64 at : {qint64(0), now})
        quiet.remove(admit(quiet, peer, at), at, true);
    EXPECT_TRUE(quiet.waiting(net(1), now + Base - 1));
    EXPECT_FALSE(quiet.waiting(net(1), now + Base));
    // Finished ones count against nobody.
    quiet.remove(admit(quiet, QStringLiteral("127.3.0.1"), now), now, false);
    EXPECT_FALSE(quiet.waiting(net(3), now));
    // Nor do unfinished ones while the table has room.
    TConnectionTable roomy(Slots, PerAddress, PerAddress);
    roomy.remove(admit(roomy, QStringLiteral("127.3.0.1"), now), now, true);
    EXPECT_FALSE(roomy.waiting(net(3), now));

    TConnectionTable many(Slots, PerAddress, PerAddress);
    fillFromSingles(many, Fillers);
    for (int i = 0; i < TConnectionTable::MaxPenaltyRecords + 100; ++i)
        many.remove(admit(many, QStringLiteral("10.%1.%2.1").arg(1 + i / 256).arg(i % 256), i), i, true);
    EXPECT_LE(many.penaltyRecords(), TConnectionTable::MaxPenaltyRecords);
    EXPECT_TRUE(many.waiting(QStringLiteral("10.%1.%2.0/24")
                                 .arg(1 + (TConnectionTable::MaxPenaltyRecords + 99) / 256)
                                 .arg((TConnectionTable::MaxPenaltyRecords + 99) % 256),
                             TConnectionTable::MaxPenaltyRecords + 99));
}

// Inside a network at its cap under pressure, an address holding fewer
// takes the place of the oldest opening connection of the address holding
// the most (at least two more than its own), without a record against the
// network; the crowded address itself is refused.
TEST(ConnectionTable, InsideAFullNetworkAnAddressHoldingFewerTakesThePlaceOfTheCrowdedOne)
{
    TConnectionTable table(Total, PerAddress, PerAddress);
    fillFromSingles(table, Pressure - PerAddress);
    std::vector<TConnectionTable::TId> crowded;
    for (int i = 0; i < PerAddress - 2; ++i)
        crowded.push_back(admit(table, QStringLiteral("127.0.0.10"), 0));
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(admit(table, QStringLiteral("127.0.0.20"), 0), 0u);
    ASSERT_TRUE(table.underPressure());
    ASSERT_EQ(table.networkCount(net(0)), PerAddress);

    TConnectionTable::TId displaced = 0;
    EXPECT_EQ(admit(table, QStringLiteral("127.0.0.10"), 1, &displaced), 0u);
    EXPECT_NE(admit(table, QStringLiteral("127.0.0.1"), 1, &displaced), 0u);
    EXPECT_EQ(displaced, crowded[0]);
    EXPECT_NE(admit(table, QStringLiteral("127.0.0.20"), 2, &displaced), 0u);
    EXPECT_EQ(displaced, crowded[1]);
    EXPECT_FALSE(table.waiting(net(0), 2));
    EXPECT_EQ(table.networkCount(net(0)), PerAddress);
    EXPECT_EQ(table.addressCount(QStringLiteral("127.0.0.10")), PerAddress - 4);
    // Established ones never go: then the newcomer is refused.
    EXPECT_EQ(admit(table, QStringLiteral("127.0.0.2"), 3, &displaced, [](TConnectionTable::TId) { return true; }),
              0u);
}

// Which connection of a full table goes for a newcomer from network 9: a
// network with a recent record goes first where it holds more than one,
// else the network holding the most among those that could give one up
// (among as many, one with a record first). An only connection, however
// its network is recorded, never goes while another network holds more
// that it could give up.
TEST(ConnectionTable, AnOnlyConnectionNeverGoesWhileAnotherNetworkHoldsMore)
{
    constexpr int Slots = 8;
    struct Case
    {
        const char *name;
        std::vector<int> networks;    // the table's connections, oldest first
        std::vector<int> recorded;    // networks with a recent record
        std::vector<int> established; // indexes in networks that proved something
        int newcomerNetwork;
        int victim; // index in networks; -1: the newcomer is refused
    };
    const Case cases[] = {
        {"a recorded only connection stays while another holds more", {1, 2, 2, 2, 2, 2, 2, 2}, {1}, {}, 9, 1},
        {"a recorded network holding two goes first", {2, 2, 2, 1, 2, 2, 2, 1}, {1}, {}, 9, 3},
        {"a recorded two go first, fewer than the newcomer's", {1, 1, 9, 9, 9, 3, 3, 3}, {1}, {}, 9, 0},
        {"the most first, whatever records say", {1, 2, 3, 3, 3, 3, 4, 4}, {1, 2}, {}, 9, 2},
        {"among only connections, a recorded one first", {1, 2, 3, 4, 5, 6, 7, 8}, {5}, {}, 9, 4},
        {"among only connections, the oldest", {1, 2, 3, 4, 5, 6, 7, 8}, {}, {0}, 9, 1},
        {"the most that can give one up", {1, 2, 2, 2, 3, 3, 4, 5}, {}, {1, 2, 3}, 9, 4},
        {"no network holds more than the newcomer's", {1, 2, 3, 4, 9, 9, 5, 6}, {1}, {}, 9, -1},
        {"every one proved something", {1, 1, 1, 2, 2, 2, 3, 3}, {1}, {0, 1, 2, 3, 4, 5, 6, 7}, 9, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TConnectionTable table(Slots, PerAddress, PerAddress);
        // A record each, made under pressure at tick 0 and waited out by Now.
        const qint64 now = TConnectionTable::PenaltyMaxMs;
        fillFromSingles(table, Slots * TConnectionTable::PressurePercent / 100);
        for (int n : c.recorded)
            table.remove(admit(table, QStringLiteral("127.%1.0.99").arg(n), 0), 0, true);
        TConnectionTable::TId filler = 0;
        while (table.size() > 0)
            table.remove(++filler, 0, false);
        std::vector<TConnectionTable::TId> ids;
        for (int n : c.networks)
            ids.push_back(admit(table, QStringLiteral("127.%1.0.%2").arg(n).arg(ids.size() + 1), now));
        ASSERT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
        std::vector<TConnectionTable::TId> proved;
        for (int i : c.established)
            proved.push_back(ids[size_t(i)]);
        const auto isEstablished = [&](TConnectionTable::TId id) {
            return std::find(proved.begin(), proved.end(), id) != proved.end();
        };
        TConnectionTable::TId displaced = 99;
        const TConnectionTable::TId id =
            admit(table, QStringLiteral("127.%1.0.200").arg(c.newcomerNetwork), now, &displaced, isEstablished);
        EXPECT_EQ(id != 0, c.victim >= 0);
        EXPECT_EQ(displaced, c.victim >= 0 ? ids[size_t(c.victim)] : 0u);
        EXPECT_EQ(table.size(), Slots);
    }
}

// Inside a full network, the crowded address is the one holding the most
// among those with a connection it can give up: an address whose
// connections all proved something does not shield the next one.
TEST(ConnectionTable, InsideAFullNetworkTheCrowdedAddressIsOneThatCanGiveAConnectionUp)
{
    TConnectionTable table(Total, PerAddress, PerAddress);
    fillFromSingles(table, Pressure - PerAddress);
    std::vector<TConnectionTable::TId> proved;
    for (int i = 0; i < PerAddress / 2; ++i)
        proved.push_back(admit(table, QStringLiteral("127.0.0.10"), 0));
    std::vector<TConnectionTable::TId> opening;
    for (int i = 0; i < PerAddress / 2 - 1; ++i)
        opening.push_back(admit(table, QStringLiteral("127.0.0.20"), 0));
    ASSERT_NE(admit(table, QStringLiteral("127.0.0.30"), 0), 0u);
    ASSERT_TRUE(table.underPressure());
    ASSERT_EQ(table.networkCount(net(0)), PerAddress);
    const auto isEstablished = [&](TConnectionTable::TId id) {
        return std::find(proved.begin(), proved.end(), id) != proved.end();
    };
    TConnectionTable::TId displaced = 0;
    EXPECT_NE(admit(table, QStringLiteral("127.0.0.40"), 1, &displaced, isEstablished), 0u);
    EXPECT_EQ(displaced, opening[0]);
    EXPECT_FALSE(table.waiting(net(0), 1));
}

// An address the owner vouches for is let in past a full table, up to the
// reserve, without ending anyone; its cap per address stays.
TEST(ConnectionTable, AVouchedAddressIsLetInPastAFullTable)
{
    constexpr int Slots = 8;
    TConnectionTable table(Slots, PerAddress, PerAddress);
    for (int i = 0; i < Slots; ++i)
        ASSERT_NE(admit(table, QStringLiteral("127.1.0.%1").arg(i + 1), 0), 0u);
    const auto all = [](TConnectionTable::TId) { return true; };
    TConnectionTable::TId displaced = 0;
    EXPECT_EQ(admit(table, QStringLiteral("127.0.0.1"), 0, &displaced, all), 0u);
    int vouched = 0;
    while (admit(table, QStringLiteral("127.0.%1.1").arg(vouched / PerAddress), 0, &displaced, all, true) != 0) {
        EXPECT_EQ(displaced, 0u);
        ++vouched;
    }
    EXPECT_EQ(vouched, TConnectionTable::VouchedReserve);
    TConnectionTable small(Slots, 2, 2);
    EXPECT_NE(admit(small, QStringLiteral("127.0.0.1"), 0, nullptr, all, true), 0u);
    EXPECT_NE(admit(small, QStringLiteral("127.0.0.1"), 0, nullptr, all, true), 0u);
    EXPECT_EQ(admit(small, QStringLiteral("127.0.0.1"), 0, nullptr, all, true), 0u);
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
// network is let in at once, in place of the oldest silent one; the
// established ones stay.
TEST(ConnectionSlots, ListenerLetsANewcomerInAtOnceInPlaceOfTheOldestSilentPeer)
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
    const int newcomer = rawConnectFrom(srv.port(), "127.0.0.1", newcomerPort);
    ASSERT_GE(newcomer, 0);
    fds.push_back(newcomer);
    const int oldestSilent = fds[Total / 2];
    EXPECT_TRUE(waitFor([&] { return closedByPeer(oldestSilent); }, 3000)) << "the oldest silent peer is still served";
    QThread::msleep(500);
    EXPECT_FALSE(closedByPeer(newcomer)) << "the newcomer was refused";
    int closed = 0;
    for (int fd : fds)
        closed += closedByPeer(fd) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(srv.active(), Total);
}

namespace {
enum class Serving { NeverUp, EndsBeforeProof, Proves };
} // namespace

// Only a connection that was served and ended before it proved anything
// counts as unfinished: one whose socket never came up is not its peer's
// doing and earns its network no record.
TEST(ConnectionSlots, OnlyAServedConnectionThatEndsBeforeItsProofCountsAsUnfinished)
{
    struct Case
    {
        const char *name;
        Serving serving;
        bool unfinished;
    };
    const Case cases[] = {
        {"its socket never came up", Serving::NeverUp, false},
        {"served, ended before its proof", Serving::EndsBeforeProof, true},
        {"served, proved something", Serving::Proves, false},
    };
    kolvo::test::RawListener listener;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int peer = -1;
        qintptr descriptor = -1; // no socket: adopting it fails
        if (c.serving != Serving::NeverUp) {
            peer = kolvo::test::rawConnect(listener.port());
            ASSERT_GE(peer, 0);
            descriptor = listener.accept(5000);
            ASSERT_GE(descriptor, 0);
        }
        auto closePeer = qScopeGuard([&] {
            if (peer >= 0)
                resetClose(peer);
        });
        std::atomic<bool> handled{false};
        TTcpServerThread thread(descriptor);
        QObject::connect(
            &thread, &TTcpServerThread::process, &thread,
            [&](TMySocketBase &s) {
                if (c.serving == Serving::Proves)
                    s.markEstablished();
                handled = true;
            },
            Qt::DirectConnection);
        thread.start();
        ASSERT_TRUE(thread.wait(TTcpServerThread::ConnectWaitMs * 2));
        EXPECT_EQ(handled.load(), c.serving != Serving::NeverUp);
        EXPECT_EQ(thread.endedUnfinished(), c.unfinished);
    }
}
