// Many concurrent loopback connections open, exchange and close, and leave
// no thread, descriptor or allocation behind (leaks are checked by the
// sanitizer at exit; this test runs with leak detection on).

#include "common/tcp_server.h"
#include "common/tcp_socket.h"
#include "loopback_server.h"
#include "raw_peer.h"
#include "test_env.h"

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kolvo::test;

namespace {

int countEntries(const char *dir)
{
    return int(QDir(QString::fromLatin1(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

int threadCount() { return countEntries("/proc/self/task"); }
int fdCount() { return countEntries("/proc/self/fd"); }

constexpr int Connections = 200;
constexpr int PayloadBytes = 4096;

bool exchange(quint16 port, int index, std::atomic<int> &connected)
{
    TTCPSocket s;
    s.fHost = QStringLiteral("127.0.0.1");
    s.fPort = port;
    s.start();
    if (!s.waitConnected(10000))
        return false;
    // Everyone is connected before anyone talks, so all connections are open at once.
    ++connected;
    if (!waitFor([&] { return connected.load() >= Connections; }, 20000))
        return false;
    const QByteArray payload(PayloadBytes, char('a' + index % 26));
    if (!s.writeInt32(index, true) || !s.writeData(payload))
        return false;
    int echoed = -1;
    QByteArray back;
    return s.readInt32(echoed, true) && echoed == index + 1 && s.readData(PayloadBytes, back) && back == payload;
}

} // namespace

TEST(TransportStress, TwoHundredConnectionsLeaveNothingBehind)
{
    auto server = std::make_unique<LoopbackServerThread>([](TMySocketBase &s) {
        int index = 0;
        QByteArray payload;
        if (s.readInt32(index, true) && s.readData(PayloadBytes, payload))
            s.writeInt32(index + 1, true) && s.writeData(payload);
    }, TTcpServer::MaxConnections);
    // A first connection warms up what Qt creates once per process.
    {
        std::atomic<int> one{Connections - 1};
        ASSERT_TRUE(exchange(server->port(), 0, one));
    }
    ASSERT_TRUE(waitFor([&] { return server->active() == 0; }, 5000));
    QThread::msleep(300);
    const int threadsBefore = threadCount();
    const int fdsBefore = fdCount();

    std::atomic<int> connected{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    clients.reserve(Connections);
    for (int i = 0; i < Connections; ++i)
        clients.emplace_back([&, i] {
            if (exchange(server->port(), i, connected))
                ++ok;
        });
    for (auto &c : clients)
        c.join();
    EXPECT_EQ(ok, Connections);
    EXPECT_TRUE(waitFor([&] { return server->handled() == Connections + 1 && server->active() == 0; }, 20000));

    // Connection threads end after their handler and are freed by the
    // listener's event loop.
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }, 20000))
        << threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(waitFor([&] { return fdCount() <= fdsBefore; }, 10000)) << fdCount() << " descriptors, " << fdsBefore
                                                                       << " before";
    server.reset();
}
