// The service's connection slots against peers that hold them without a
// password: from eight networks, many more peers than there are slots
// connect, stall before or in the TLS handshake or before the first turn,
// and reconnect as soon as they are closed. A Viewer from a ninth network
// logs on every time it tries.

#include "slots_fixture.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::waitFor;
using namespace kolvo::test::connslots;

namespace {

// Each peer turns through this many source ports, below the system's
// ephemeral range, from which tests draw the ports their services listen on.
constexpr int PortsPerPeer = 64;
constexpr quint16 RawFirstPort = 25000;
constexpr quint16 TlsFirstPort = 26200;
// A peer counts as holding a slot once it has stalled this long unclosed.
constexpr qint64 HeldAfterMs = 1000;
// More tries while a channel is held: a Viewer that is kept out only now
// and then is caught.
constexpr int HoldingTries = 8;
constexpr qint32 TlsVersionWord = 70511;
constexpr int ReopenPauseMs = 20;
constexpr int SelfCloseMs = 3500;
// The source port of the p-th peer's n-th connection.
quint16 sourcePortOf(quint16 first, int p, int n)
{
    return quint16(first + (p / Addresses) * PortsPerPeer + n % PortsPerPeer);
}

int socketFrom(const QByteArray &source, quint16 sourcePort, bool nonBlocking)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(sourcePort);
    ::inet_pton(AF_INET, source.constData(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool connectTo(int fd, quint16 port)
{
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0 || errno == EINPROGRESS;
}

// Closes with a reset, so that no port is left waiting.
void resetClose(int fd)
{
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// How a crowd of stalling peers behaves: where each connects from, what it
// sends before it stalls, how soon it comes back after a close, and whether
// it closes itself after a while.
struct StallPlan
{
    int count = 0;
    std::function<QByteArray(int)> source = sourceOf;
    // Among the peers of its address, so that each turns through source
    // ports of its own.
    std::function<int(int)> slot = [](int p) { return p / Addresses; };
    std::function<QByteArray(int)> stall = [](int) { return QByteArray(); };
    int portsPerPeer = PortsPerPeer;
    int reconnectPauseMs = ReconnectPauseMs;
    // 0: never; else the peer closes itself this long after it connected.
    int closeAfterMs = 0;
};

// Peers that connect, send a few bytes of an opening and then nothing, and
// connect again a moment after they or the service close them; one thread
// drives them all.
class StallingPeers
{
public:
    StallingPeers(quint16 port, int count, std::function<QByteArray(int)> stallBytes)
        : StallingPeers(port, [&] {
              StallPlan plan;
              plan.count = count;
              plan.stall = std::move(stallBytes);
              return plan;
          }())
    {
    }
    StallingPeers(quint16 port, StallPlan plan) : fPort(port), fPlan(std::move(plan)), fPeers(size_t(fPlan.count))
    {
        for (int p = 0; p < fPlan.count; ++p) {
            fPeers[size_t(p)].stall = fPlan.stall(p);
            fPeers[size_t(p)].source = fPlan.source(p);
            fPeers[size_t(p)].firstPort = quint16(RawFirstPort + fPlan.slot(p) * fPlan.portsPerPeer);
        }
        fThread = std::thread([this] { run(); });
    }
    ~StallingPeers()
    {
        fStop = true;
        fThread.join();
    }
    // Peers whose connection has stalled, unclosed, for HeldAfterMs.
    int held() const { return fHeld; }

private:
    struct Peer
    {
        QByteArray stall;
        QByteArray source;
        quint16 firstPort = 0;
        int fd = -1;
        int attempt = 0;
        qint64 retryAt = 0;
        qint64 connectedAt = -1;
    };

    void open(int p, int epoll)
    {
        Peer &peer = fPeers[size_t(p)];
        peer.connectedAt = -1;
        peer.fd = socketFrom(peer.source, quint16(peer.firstPort + peer.attempt++ % fPlan.portsPerPeer), true);
        if (peer.fd >= 0 && connectTo(peer.fd, fPort)) {
            epoll_event e{};
            e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
            e.data.u32 = quint32(p);
            if (::epoll_ctl(epoll, EPOLL_CTL_ADD, peer.fd, &e) == 0)
                return;
        }
        drop(p, epoll);
    }
    void drop(int p, int epoll)
    {
        Peer &peer = fPeers[size_t(p)];
        if (peer.fd >= 0) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, peer.fd, nullptr);
            resetClose(peer.fd);
        }
        peer.fd = -1;
        peer.connectedAt = -1;
        peer.retryAt = nowMs() + fPlan.reconnectPauseMs;
    }
    void run()
    {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<epoll_event> events(256);
        char scratch[4096];
        while (!fStop) {
            const qint64 now = nowMs();
            int held = 0;
            for (int p = 0; p < int(fPeers.size()); ++p) {
                Peer &peer = fPeers[size_t(p)];
                if (peer.fd >= 0 && fPlan.closeAfterMs > 0 && peer.connectedAt >= 0 &&
                    now - peer.connectedAt >= fPlan.closeAfterMs)
                    drop(p, epoll);
                if (peer.fd < 0 && now >= peer.retryAt)
                    open(p, epoll);
                if (peer.connectedAt >= 0 && now - peer.connectedAt >= HeldAfterMs)
                    ++held;
            }
            fHeld = held;
            const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 10);
            for (int i = 0; i < n; ++i) {
                const int p = int(events[size_t(i)].data.u32);
                Peer &peer = fPeers[size_t(p)];
                const quint32 what = events[size_t(i)].events;
                if (peer.fd < 0)
                    continue;
                if (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                    drop(p, epoll);
                    continue;
                }
                if (peer.connectedAt < 0 && (what & EPOLLOUT)) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0 || (!peer.stall.isEmpty() &&
                                       ::send(peer.fd, peer.stall.constData(), size_t(peer.stall.size()),
                                              MSG_NOSIGNAL) != peer.stall.size())) {
                        drop(p, epoll);
                        continue;
                    }
                    peer.connectedAt = nowMs();
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLRDHUP;
                    e.data.u32 = quint32(p);
                    ::epoll_ctl(epoll, EPOLL_CTL_MOD, peer.fd, &e);
                }
                if (what & EPOLLIN) {
                    // What the service answers is read and dropped; its close ends the peer.
                    const ssize_t got = ::recv(peer.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                        drop(p, epoll);
                }
            }
        }
        for (int p = 0; p < int(fPeers.size()); ++p)
            drop(p, epoll);
        ::close(epoll);
    }

    quint16 fPort;
    StallPlan fPlan;
    std::vector<Peer> fPeers;
    std::atomic<bool> fStop{false};
    std::atomic<int> fHeld{0};
    std::thread fThread;
};

// Peers that go through the clear preamble, the TLS handshake and the
// version words of a logon, then send no turn; each in a thread of its own.
class TlsStallingPeers
{
public:
    TlsStallingPeers(quint16 port, int count) : fPort(port)
    {
        for (int p = 0; p < count; ++p)
            fThreads.emplace_back([this, p] { run(p); });
    }
    ~TlsStallingPeers()
    {
        fStop = true;
        for (std::thread &t : fThreads)
            t.join();
    }
    int held() const { return fHeld; }

private:
    bool readExactly(QSslSocket &s, int n, QByteArray &out)
    {
        while (s.bytesAvailable() < n) {
            if (fStop || s.state() != QAbstractSocket::ConnectedState)
                return false;
            s.waitForReadyRead(100);
        }
        out = s.read(n);
        return true;
    }
    bool send(QSslSocket &s, const QByteArray &bytes)
    {
        s.write(bytes);
        while (s.bytesToWrite() > 0) {
            if (fStop || !s.waitForBytesWritten(1000))
                return false;
        }
        return true;
    }
    // One connection up to its stall; true when the stall was reached.
    bool stallOnce(QSslSocket &s)
    {
        QByteArray word;
        if (!send(s, wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(Viewer::newSessionId())) ||
            !readExactly(s, 4, word) || !send(s, wire::int32BE(1)) || !readExactly(s, 4, word))
            return false;
        s.setPeerVerifyMode(QSslSocket::VerifyNone);
        s.startClientEncryption();
        QElapsedTimer t;
        t.start();
        while (!s.isEncrypted()) {
            if (fStop || s.state() != QAbstractSocket::ConnectedState || t.elapsed() > 20000)
                return false;
            s.waitForEncrypted(100);
        }
        return send(s, wire::int32LE(TlsVersionWord)) && readExactly(s, 4, word);
    }
    void run(int p)
    {
        for (int attempt = 0; !fStop; ++attempt) {
            const int fd = socketFrom(sourceOf(p), sourcePortOf(TlsFirstPort, p, attempt), false);
            if (fd < 0 || !connectTo(fd, fPort)) {
                if (fd >= 0)
                    ::close(fd);
                QThread::msleep(ReconnectPauseMs);
                continue;
            }
            {
                QSslSocket s;
                if (!s.setSocketDescriptor(fd)) {
                    ::close(fd);
                    continue;
                }
                if (stallOnce(s)) {
                    ++fHeld;
                    while (!fStop && s.state() == QAbstractSocket::ConnectedState) {
                        s.waitForReadyRead(100);
                        s.readAll();
                    }
                    --fHeld;
                }
                const linger now{1, 0};
                ::setsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
                s.abort();
            }
            QThread::msleep(ReconnectPauseMs);
        }
    }

    quint16 fPort;
    std::atomic<bool> fStop{false};
    std::atomic<int> fHeld{0};
    std::vector<std::thread> fThreads;
};

// Silent peers from eight networks, 32 each, that close themselves before
// any deadline and come back at once.
StallPlan selfClosingPlan()
{
    StallPlan plan;
    plan.count = Slots;
    plan.slot = [](int p) { return p / Addresses; };
    plan.reconnectPauseMs = ReopenPauseMs;
    plan.closeAfterMs = SelfCloseMs;
    return plan;
}

// Silent peers from 256 networks, one each, back as soon as the service
// closes them at its opening deadline.
StallPlan manyNetworksPlan()
{
    StallPlan plan;
    plan.count = Slots;
    plan.source = manyNetworksSourceOf;
    plan.slot = [](int) { return 0; };
    plan.reconnectPauseMs = ReopenPauseMs;
    return plan;
}

// A thousand peers from 64 addresses in eight networks (from 127.F.0.0/24
// on), stalled in the clear preamble (within the opening words, or past it
// with a TLS record header), each back 20 ms after the service closes it.
StallPlan preamblePlan(int firstNetwork)
{
    StallPlan plan;
    plan.count = 1000;
    plan.source = [firstNetwork](int p) { return sourceIn(firstNetwork, p); };
    const QByteArray inHandshake = wire::openingWords(6, 0, wire::KindLogon) +
                                   wire::sessionLine(Viewer::newSessionId()) + wire::int32BE(1) +
                                   QByteArray::fromHex("1603010080");
    plan.stall = [inHandshake](int p) { return p % 2 ? inHandshake : wire::int32BE(6); };
    plan.reconnectPauseMs = ReopenPauseMs;
    return plan;
}

// Crowds attacking one service together: the slots they hold between them.
struct Crowds
{
    std::vector<const StallingPeers *> crowds;
    int held() const
    {
        int sum = 0;
        for (const StallingPeers *c : crowds)
            sum += c->held();
        return sum;
    }
};

} // namespace

// A thousand peers from 64 addresses: silent, with part of the opening
// words, or inside the TLS handshake (the preamble done and a TLS record
// header sent).
TEST_F(ConnectionSlots, ViewerLogsOnPastPeersStalledBeforeOrInTheTlsHandshake)
{
    constexpr int Peers = 1000;
    startService();
    const QByteArray inHandshake = wire::openingWords(6, 0, wire::KindLogon) +
                                   wire::sessionLine(Viewer::newSessionId()) + wire::int32BE(1) +
                                   QByteArray::fromHex("1603010080");
    StallingPeers peers(fPort, Peers, [&](int p) {
        switch (p % 3) {
        case 0:
            return QByteArray();
        case 1:
            return wire::int32BE(6);
        default:
            return inHandshake;
        }
    });
    expectViewerLogsOnEveryTime(peers);
}

// Peers past the TLS handshake and the version words that send no turn.
TEST_F(ConnectionSlots, ViewerLogsOnPastPeersStalledBeforeTheirFirstTurn)
{
    constexpr int Peers = Slots + 64;
    startService();
    TlsStallingPeers peers(fPort, Peers);
    expectViewerLogsOnEveryTime(peers);
}

// While a session holds a slot, the stalled peers want one more than is
// left: they must not end each other's connections so quickly that none is
// ever old enough to make room for a Viewer.
TEST_F(ConnectionSlots, ViewerLogsOnPastStalledPeersWhileItsSessionHoldsAChannel)
{
    constexpr int Peers = 1000;
    startService();
    StallingPeers peers(fPort, Peers, [](int) { return QByteArray(); });
    expectViewerLogsOnEveryTime(peers, true, HoldingTries);
}

// Silent peers from eight networks, 32 each, that close themselves before
// any deadline and come back at once. Meanwhile a session logged on before
// the attack opens a screen and a command channel at once.
TEST_F(ConnectionSlots, FreshViewersLogOnPastPeersThatCloseThemselvesYoung)
{
    startAttackedService();
    const Session session = logonOk();
    StallingPeers peers(fPort, selfClosingPlan());
    const int mostHeld = mostHeldWithin(peers, AttackMs);

    expectSessionOpensChannels(session);
    expectFreshLogonsSucceed(mostHeld, HeldUnderAttack);
}

// Silent peers from 256 networks, one each, that come back as soon as the
// service closes them at its opening deadline.
TEST_F(ConnectionSlots, FreshViewersLogOnPastOnePeerEachFromManyNetworks)
{
    startAttackedService();
    StallingPeers peers(fPort, manyNetworksPlan());
    expectFreshLogonsSucceed(mostHeldWithin(peers, AttackMs), HeldUnderAttack);
}

// A thousand peers stalled in the preamble, each back 20 ms after the
// service closes it: the opening deadline ends half of them together, again
// and again.
TEST_F(ConnectionSlots, FreshViewersLogOnPastAThousandPeersStalledInThePreamble)
{
    startAttackedService();
    StallingPeers peers(fPort, preamblePlan(1));
    expectFreshLogonsSucceed(mostHeldWithin(peers, AttackMs), HeldUnderAttack);
}

// The three crowds above at once, from networks apart (the preamble's from
// 127.9.0.0/24 on): young self-closing peers, one peer each from many
// networks, and a thousand stalled in the preamble.
TEST_F(ConnectionSlots, FreshViewersLogOnPastTheThreeCrowdsAtOnce)
{
    startAttackedService();
    StallingPeers young(fPort, selfClosingPlan());
    StallingPeers many(fPort, manyNetworksPlan());
    StallingPeers preamble(fPort, preamblePlan(1 + Networks));
    const Crowds all{{&young, &many, &preamble}};
    expectFreshLogonsSucceed(mostHeldWithin(all, AttackMs), HeldUnderAttack);
}

// 300 silent peers from one address of 127.0.0.0/24 fill its cap per
// address; the other addresses of that network still get in.
TEST_F(ConnectionSlots, FreshViewersLogOnBesidePeersFillingOneAddressOfTheirNetwork)
{
    constexpr int OneAddressPeers = 300;
    constexpr int OneAddressPortsPerPeer = 8;
    startAttackedService();
    StallPlan plan;
    plan.count = OneAddressPeers;
    plan.source = [](int) { return QByteArray("127.0.0.10"); };
    plan.slot = [](int p) { return p; };
    plan.portsPerPeer = OneAddressPortsPerPeer;
    plan.reconnectPauseMs = ReopenPauseMs;
    StallingPeers peers(fPort, plan);
    expectFreshLogonsSucceed(mostHeldWithin(peers, AttackMs), PerNetwork, [](int t) {
        return t == 0 ? QStringLiteral("127.0.0.1") : freshHomeSourceOf(t);
    });
}
