// How far a connection reads ahead of its reader, over plain TCP, TLS and a
// local socket: a peer much faster than the reader is held back by the
// system's flow control instead of filling memory, and the reader still gets
// every byte in order, in small words and in items far larger than the
// read-ahead, also when the peer closes right after its last byte.

#include "common/ipc_socket.h"
#include "common/local_endpoint.h"
#include "common/tcp_socket.h"
#include "loopback_server.h"
#include "raw_peer.h"
#include "test_cert.h"
#include "test_env.h"

#include <QAtomicInteger>
#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kolvo::test;

namespace {

constexpr int IdleReaderMs = 1500;
constexpr int SendChunk = 64 * 1024;
constexpr qint64 MiB = 1024 * 1024;

// The third figure of a tcp_rmem or tcp_wmem setting: the most the system
// lets one connection's buffer grow to; fallback where it cannot be read.
qint64 systemBufferMax(const char *path, qint64 fallback)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return fallback;
    const QList<QByteArray> figures = file.readAll().simplified().split(' ');
    bool ok = false;
    const qint64 max = figures.size() == 3 ? figures.at(2).toLongLong(&ok) : 0;
    return ok && max > 0 ? max : fallback;
}

// What may lie between a writer and a reader that reads nothing, besides
// the reader's read-ahead: the reader's receive buffer and the writer's send
// buffer at the most this system lets them grow (the receive buffer grows
// with how fast the reader drained it early on, which a loaded machine
// changes, up to 32 MiB on some systems), the devices and the TLS engine,
// generously. A peer held back has sent no more than this.
qint64 heldBackSlack()
{
    static const qint64 slack = systemBufferMax("/proc/sys/net/ipv4/tcp_rmem", 32 * MiB) +
                                systemBufferMax("/proc/sys/net/ipv4/tcp_wmem", 4 * MiB) +
                                8 * TMySocketBase::MaxReadAheadBytes;
    return slack;
}

// Far beyond the slack, so that a peer that is not held back shows by
// sending more than it.
qint64 streamBytes()
{
    static const qint64 bytes = heldBackSlack() + 16 * MiB;
    return bytes;
}

// The stream is its own offsets: big-endian 32-bit words counting up, so a
// byte lost, doubled or moved shows at once.
QByteArray streamAt(qint64 offset, qint64 length)
{
    QByteArray out(int(length), Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i) {
        const qint64 at = offset + i;
        const quint32 word = quint32(at / 4);
        out[int(i)] = char(word >> (8 * (3 - at % 4)));
    }
    return out;
}

// One connection under test: the reader is our socket, the writer a peer
// that sends the stream as fast as the connection takes it and then closes.
class Link
{
public:
    virtual ~Link() = default;
    virtual TMySocketBase &reader() = 0;
    // Starts sending the whole stream, then the close.
    virtual void startSending() = 0;
    // Bytes of the stream that have left the writer so far.
    virtual qint64 sent() = 0;
};

// A plain blocking POSIX sender on a descriptor, in a thread of its own.
class DescriptorSender
{
public:
    ~DescriptorSender() { stop(); }
    void start(int fd)
    {
        fFd = fd;
        fThread = std::thread([this] {
            for (qint64 off = 0; off < streamBytes() && !fStop; off += SendChunk) {
                const QByteArray part = streamAt(off, qMin<qint64>(SendChunk, streamBytes() - off));
                if (!sendAll(fFd, part))
                    break;
                fSent += part.size();
            }
            ::shutdown(fFd, SHUT_WR);
        });
    }
    qint64 sent() const { return fSent; }
    void stop()
    {
        fStop = true;
        if (fFd >= 0)
            ::shutdown(fFd, SHUT_RDWR);
        if (fThread.joinable())
            fThread.join();
        closeFd(fFd);
        fFd = -1;
    }

private:
    int fFd = -1;
    std::atomic<bool> fStop{false};
    std::atomic<qint64> fSent{0};
    std::thread fThread;
};

// A link whose writer is the accepted end of the connection, a plain
// descriptor that a DescriptorSender feeds.
class DescriptorLink : public Link
{
public:
    void startSending() override
    {
        fSender.start(fPeer);
        fPeer = -1;
    }
    qint64 sent() override { return fSender.sent(); }

protected:
    int fPeer = -1;
    DescriptorSender fSender;
};

class TcpLink : public DescriptorLink
{
public:
    TcpLink()
    {
        fSocket.fHost = QStringLiteral("127.0.0.1");
        fSocket.fPort = fListener.port();
        fSocket.start();
        fSocket.waitConnected(5000);
        fPeer = fListener.accept(5000);
    }
    ~TcpLink() override
    {
        fSender.stop();
        fSocket.myTerminate();
        fSocket.wait();
    }
    bool up() { return fPeer >= 0 && fSocket.isConnected(); }
    TMySocketBase &reader() override { return fSocket; }

private:
    RawListener fListener;
    TTCPSocket fSocket;
};

class LocalLink : public DescriptorLink
{
public:
    LocalLink()
    {
        fEnv.applyToThisProcess();
        TLocalEndpoint::ensureDirectory();
        const QString name = QStringLiteral("readahead_%1").arg(::getpid());
        fListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", TLocalEndpoint::path(name).toLocal8Bit().constData());
        ::unlink(a.sun_path);
        if (::bind(fListen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fListen, 4) != 0)
            return;
        fSocket = std::make_unique<TIpcSocket>();
        fSocket->fHost = name;
        fSocket->start();
        fSocket->waitConnected(5000);
        fPeer = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LocalLink() override
    {
        fSender.stop();
        fSocket.reset();
        closeFd(fListen);
    }
    bool up() { return fPeer >= 0 && fSocket && fSocket->isConnected(); }
    TMySocketBase &reader() override { return *fSocket; }

private:
    IsolatedEnv fEnv;
    int fListen = -1;
    std::unique_ptr<TIpcSocket> fSocket;
};

// Our TLS server reads; our TLS client writes. The writer's queue is not
// bounded, so what it still holds shows how far the reader let it go.
class TlsLink : public Link
{
public:
    TlsLink()
        : fServer([this](TMySocketBase &s) {
              auto &tcp = static_cast<TTCPSocket &>(s);
              // Nothing is read in the clear once the client is told to go on.
              s.setReadLimit(0);
              s.writeInt32(1, true);
              tcp.fTlsMode = TTCPSocket::TlsServer;
              s.setCertificate(testCert().certificatePem);
              s.setPrivateKey(testCert().privateKeyPem);
              s.doHandshake();
              if (s.waitForEncrypted(10000)) {
                  s.setReadLimit(-1);
                  s.resumeReadData();
                  fReader = &s;
              }
              while (!fDone)
                  QThread::msleep(20);
          })
    {
        fClient.fHost = QStringLiteral("127.0.0.1");
        fClient.fPort = fServer.port();
        fClient.fTlsMode = TTCPSocket::TlsClient;
        fClient.start();
        int go = 0;
        if (!fClient.waitConnected(5000) || !fClient.readInt32(go, true) || go != 1)
            return;
        fClient.doHandshake();
        if (fClient.waitForEncrypted(10000))
            waitFor([this] { return fReader.load() != nullptr; }, 10000);
    }
    ~TlsLink() override
    {
        if (fStopper.joinable())
            fStopper.join();
        fClient.myTerminate();
        fClient.wait();
        fDone = true;
    }
    bool up() { return fReader.load() != nullptr; }
    TMySocketBase &reader() override { return *fReader.load(); }
    void startSending() override
    {
        for (qint64 off = 0; off < streamBytes(); off += SendChunk)
            fClient.writeData(streamAt(off, qMin<qint64>(SendChunk, streamBytes() - off)));
        // The client's stop writes out all it accepted, then closes.
        fStopper = std::thread([this] {
            while (fClient.queuedBytes() > 0 && fClient.isConnected())
                QThread::msleep(20);
            fClient.myTerminate();
        });
    }
    qint64 sent() override { return streamBytes() - fClient.queuedBytes(); }

private:
    std::atomic<bool> fDone{false};
    std::atomic<TMySocketBase *> fReader{nullptr};
    LoopbackServerThread fServer;
    TTCPSocket fClient;
    std::thread fStopper;
};

enum class Kind { Tcp, Tls, Local };

std::unique_ptr<Link> makeLink(Kind kind, bool &up)
{
    switch (kind) {
    case Kind::Tcp: {
        auto l = std::make_unique<TcpLink>();
        up = l->up();
        return l;
    }
    case Kind::Tls: {
        auto l = std::make_unique<TlsLink>();
        up = l->up();
        return l;
    }
    case Kind::Local: {
        auto l = std::make_unique<LocalLink>();
        up = l->up();
        return l;
    }
    }
    return nullptr;
}

class ReadAhead : public ::testing::TestWithParam<Kind>
{
};

// Reads the stream from offset on in items of the given sizes, in turn,
// checking every byte; the offset reached.
qint64 readStream(TMySocketBase &r, qint64 offset, qint64 end, const std::vector<qint64> &sizes)
{
    for (size_t i = 0; offset < end; ++i) {
        const qint64 n = qMin(sizes[i % sizes.size()], end - offset);
        QByteArray got;
        if (!r.readData(n, got)) {
            ADD_FAILURE() << "read of " << n << " failed at " << offset;
            return offset;
        }
        if (got != streamAt(offset, n)) {
            ADD_FAILURE() << "bytes differ in " << n << " at " << offset;
            return offset;
        }
        offset += n;
    }
    return offset;
}

} // namespace

TEST_P(ReadAhead, FastPeerIsHeldBackAndEveryByteArrivesInOrder)
{
    bool up = false;
    auto link = makeLink(GetParam(), up);
    ASSERT_TRUE(up);
    TMySocketBase &r = link->reader();
    link->startSending();
    QThread::msleep(IdleReaderMs);
    EXPECT_LE(r.bufferedBytes(), TMySocketBase::MaxReadAheadBytes);
    EXPECT_LT(link->sent(), heldBackSlack()) << "the peer was not held back";

    // Small words, an item larger than the read-ahead, odd sizes between.
    const qint64 big = 8 * TMySocketBase::MaxReadAheadBytes + 3;
    const std::vector<qint64> sizes = {4, 1, 3 * TMySocketBase::MaxReadAheadBytes + 1, 4096, big, 7};
    EXPECT_EQ(readStream(r, 0, streamBytes(), sizes), streamBytes());

    // The close right behind the last byte ends the next read at once.
    QByteArray more;
    EXPECT_FALSE(r.readData(1, more));
    EXPECT_TRUE(waitFor([&] { return r.isPeerClosed(); }, 5000));
}

// A peer that sends more than the read-ahead and closes while the reader is
// away: the close waits behind bytes that had no room, and all of them are
// read, by a reader of small words as by one of whole items.
TEST_P(ReadAhead, CloseBehindHeldBytesDeliversThemAll)
{
    bool up = false;
    auto link = makeLink(GetParam(), up);
    ASSERT_TRUE(up);
    TMySocketBase &r = link->reader();
    link->startSending();
    QThread::msleep(IdleReaderMs);
    const qint64 head = 4 * TMySocketBase::MaxReadAheadBytes;
    // A reader of words for the first megabytes: the read position moves,
    // the bytes behind it are dropped now and then.
    EXPECT_EQ(readStream(r, 0, head, {4}), head);
    EXPECT_EQ(readStream(r, head, streamBytes(), {streamBytes()}), streamBytes());
    QByteArray more;
    EXPECT_FALSE(r.readData(1, more));
    EXPECT_TRUE(r.isPeerClosed());
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadAhead, ::testing::Values(Kind::Tcp, Kind::Tls, Kind::Local),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             switch (info.param) {
                             case Kind::Tcp:
                                 return "Tcp";
                             case Kind::Tls:
                                 return "Tls";
                             case Kind::Local:
                                 return "Local";
                             }
                             return "Unknown";
                         });
