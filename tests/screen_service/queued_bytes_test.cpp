// The socket's count of bytes accepted for writing but not yet handed to the
// network: it grows while the peer does not read and falls to 0 once the
// peer has read everything. The screen relay bounds a slow Viewer with it.

#include "common/tcp_socket.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kolvo::test::waitFor;

TEST(QueuedBytes, GrowWhileThePeerDoesNotReadAndFallToZeroAfter)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len), 0);

    TTCPSocket socket;
    socket.fHost = QStringLiteral("127.0.0.1");
    socket.fPort = ntohs(addr.sin_port);
    socket.start();
    ASSERT_TRUE(socket.waitConnected(5000));
    const int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(socket.queuedBytes(), 0);

    constexpr qint64 Total = 64LL * 1024 * 1024;
    const QByteArray chunk(1024 * 1024, 'x');
    for (qint64 i = 0; i < Total / chunk.size(); ++i)
        ASSERT_TRUE(socket.writeData(chunk));
    // Loopback buffers take some megabytes; the rest waits in the socket.
    EXPECT_TRUE(waitFor([&] { return socket.queuedBytes() > Total / 2; }, 5000)) << socket.queuedBytes();
    // Once the network buffers are full the count stays.
    qint64 stuck = -1;
    EXPECT_TRUE(waitFor(
        [&] {
            const qint64 before = socket.queuedBytes();
            QThread::msleep(300);
            stuck = socket.queuedBytes();
            return stuck == before;
        },
        5000));
    EXPECT_GT(stuck, Total / 2);

    qint64 read = 0;
    char buffer[65536];
    while (read < Total) {
        const ssize_t n = ::read(peer, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        read += n;
    }
    EXPECT_TRUE(waitFor([&] { return socket.queuedBytes() == 0; }, 5000)) << socket.queuedBytes();
    socket.myTerminate();
    socket.wait();
    ::close(peer);
    ::close(server);
}
