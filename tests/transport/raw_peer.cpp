/*
 * Plain POSIX socket helpers for tests: a listener on an ephemeral loopback port, blocking
 * connects and sends, and receive loops whose total time is bounded by a millisecond budget
 * enforced through poll. The encoders build fixed-width big- or little-endian byte strings for
 * expected wire data. CoalescingProxy owns a RawListener and a worker thread that accepts one
 * client, connects it to the target and relays bytes both ways until either side ends or the
 * destructor sets fStop.
 */
#include "raw_peer.h"

#include <QElapsedTimer>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kolvo::test {

RawListener::RawListener()
{
    fFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back.
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(fFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // If bind or listen fails, fPort stays 0 and the descriptor is closed only by the destructor.
    if (::bind(fFd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fFd, 256) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fFd, reinterpret_cast<sockaddr *>(&a), &len);
        fPort = ntohs(a.sin_port);
    }
}

RawListener::~RawListener()
{
    if (fFd >= 0)
        ::close(fFd);
}

int RawListener::accept(int ms)
{
    pollfd p{fFd, POLLIN, 0};
    // A timeout (0) or an error (-1) from poll returns -1 without blocking in accept.
    if (::poll(&p, 1, ms) <= 0)
        return -1;
    return ::accept4(fFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int rawConnect(quint16 port)
{
    return rawConnectFrom(port, nullptr);
}

int rawConnectFrom(quint16 port, const char *source, quint16 sourcePort)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a source the system picks the local address and port; SO_REUSEADDR lets a fixed
    // source port be bound again right after an earlier socket used it.
    if (source) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(sourcePort);
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE;
        // partial sends are continued from done.
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QByteArray recvExact(int fd, int n, int ms)
{
    QByteArray out;
    QElapsedTimer t;
    t.start();
    char buf[65536];
    while (out.size() < n) {
        // The remaining budget is recomputed each round, so several polls together stay within ms:
        // with ms 5000 and 3000 elapsed, poll gets 2000.
        const qint64 left = ms - t.elapsed();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            break;
        // Asks for no more than is still missing, so bytes after the n-th stay unread: n 10 with 6
        // received reads at most 4.
        const ssize_t r = ::recv(fd, buf, size_t(qMin<qint64>(sizeof buf, n - out.size())), 0);
        // 0 on an orderly close, negative on error; either way the partial result is returned.
        if (r <= 0)
            break;
        out.append(buf, int(r));
    }
    return out;
}

QByteArray recvUntilClosed(int fd, int ms)
{
    QByteArray out;
    QElapsedTimer t;
    t.start();
    char buf[65536];
    for (;;) {
        const qint64 left = ms - t.elapsed();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            break;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        out.append(buf, int(r));
    }
    return out;
}

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

namespace {
template <typename T, bool BigEndian>
QByteArray encoded(T v)
{
    // A zero-filled buffer of exactly sizeof(T) bytes; BigEndian is fixed at compile time.
    QByteArray b(sizeof(T), 0);
    if (BigEndian)
        qToBigEndian<T>(v, b.data());
    else
        qToLittleEndian<T>(v, b.data());
    return b;
}
} // namespace

// For example be32(1) gives 00 00 00 01 and le32(1) gives 01 00 00 00.
QByteArray be32(int32_t v) { return encoded<qint32, true>(v); }
QByteArray le32(int32_t v) { return encoded<qint32, false>(v); }
QByteArray be64(int64_t v) { return encoded<qint64, true>(v); }
QByteArray le64(int64_t v) { return encoded<qint64, false>(v); }

CoalescingProxy::CoalescingProxy(quint16 target, int holdAfterServerBytes, int holdClientBytes)
    : fTarget(target), fHoldAfter(holdAfterServerBytes), fHoldBytes(holdClientBytes)
{
    // fThread is declared last, so every other member is constructed before run starts.
    fThread = std::thread([this] { run(); });
}

CoalescingProxy::~CoalescingProxy()
{
    // run checks fStop every 100 ms while accepting and every 50 ms while relaying, so the join
    // returns soon after.
    fStop = true;
    fThread.join();
}

void CoalescingProxy::run()
{
    int client = -1;
    while (!fStop && client < 0)
        client = fListener.accept(100);
    if (client < 0)
        return;
    int server = rawConnect(fTarget);
    if (server < 0) {
        ::close(client);
        return;
    }
    qint64 fromServer = 0;
    bool holding = false;
    bool held = false;
    QByteArray pending;
    char buf[65536];
    while (!fStop) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) < 0)
            break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(server, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            fromServer += r;
            // held keeps holding from starting again: only the first crossing of fHoldAfter holds
            // client bytes.
            if (!held && fromServer >= fHoldAfter)
                holding = true;
            if (!sendAll(client, QByteArray(buf, int(r))))
                break;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(client, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            if (!holding) {
                if (!sendAll(server, QByteArray(buf, int(r))))
                    break;
                continue;
            }
            pending.append(buf, int(r));
            // Word(s), then a TLS record header (5 bytes, length at 3..4).
            if (pending.size() >= fHoldBytes + 5) {
                // The two length bytes are big-endian: with fHoldBytes 4 and bytes 01 00 at
                // offsets 7 and 8, recLen is 256 and the flush waits for 265 bytes.
                const int recLen = (uchar(pending[fHoldBytes + 3]) << 8) | uchar(pending[fHoldBytes + 4]);
                if (pending.size() >= fHoldBytes + 5 + recLen) {
                    if (!sendAll(server, pending))
                        break;
                    // Set only after the whole held block went out in a single sendAll call.
                    fCoalesced = true;
                    pending.clear();
                    holding = false;
                    held = true;
                }
            }
        }
    }
    ::close(client);
    ::close(server);
}

} // namespace kolvo::test
