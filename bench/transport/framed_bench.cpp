// Throughput of the framed record stream over loopback (one sending and one
// receiving transport on the two ends of a TCP connection) against a plain
// copy of the same bytes through a loopback socket pair.
//
// Records hold bytes of 4 bits of entropy each, so that compression has
// work to do without the data being trivial, and every record of an
// iteration is different, so that no record compresses against another.

#include "common/msg_transport_thread.h"
#include "common/my_encryption.h"
#include "common/tcp_socket.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace {

constexpr qint64 BytesPerIteration = 16 * 1024 * 1024;

QByteArray payload(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen(7);
    for (int i = 0; i < size; ++i)
        b[i] = char('a' + (gen.generate() & 15));
    return b;
}

// A listening socket on 127.0.0.1 and one connection to it: {client, accepted}.
std::pair<int, int> loopbackPair(quint16 *portOut = nullptr)
{
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(l, 4);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    if (portOut)
        *portOut = ntohs(a.sin_port);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {c, s};
}

void BM_FramedStream(benchmark::State &state)
{
    const int recordSize = int(state.range(0));
    const bool encrypted = state.range(1) != 0;
    const bool zstd = state.range(2) != 0;
    const unsigned int key = encrypted ? TMyEncryption::generateOpenSSLKey() : 0;
    const int records = int(BytesPerIteration / recordSize);
    const QByteArray pool = payload(int(BytesPerIteration));
    QList<QByteArray> data;
    for (int i = 0; i < records; ++i)
        data << pool.mid(i * recordSize, recordSize);

    // Both ends of one loopback connection, adopted by the two sockets.
    auto [a, b] = loopbackPair();
    TTCPSocket sender;
    sender.fSocketDescriptor = a;
    TTCPSocket receiver;
    receiver.fSocketDescriptor = b;
    sender.start();
    receiver.start();
    if (!sender.waitConnected(5000) || !receiver.waitConnected(5000)) {
        state.SkipWithError("no loopback connection");
        return;
    }
    TMsgTransportThread out(sender, key);
    TMsgTransportThread in(receiver, key);
    out.fUseZstd = zstd;
    in.fUseZstd = zstd;
    out.start();
    in.start();
    if (!out.waitForInit() || !in.waitForInit()) {
        state.SkipWithError("transport did not start");
        return;
    }

    for (auto _ : state) {
        for (int i = 0; i < records; ++i)
            out.send(i, data[i]);
        int got = 0;
        while (got < records) {
            int code = 0;
            QByteArray p;
            if (in.read(code, p)) {
                ++got;
                continue;
            }
            if (!in.isRunning()) {
                state.SkipWithError("transport ended");
                return;
            }
            QThread::usleep(200);
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(records) * recordSize);
}

void BM_RawLoopbackCopy(benchmark::State &state)
{
    const int recordSize = int(state.range(0));
    const int records = int(BytesPerIteration / recordSize);
    const QByteArray pool = payload(int(BytesPerIteration));
    auto [c, s] = loopbackPair();
    for (auto _ : state) {
        std::thread reader([fd = s] {
            std::vector<char> buf(1 << 20);
            qint64 left = BytesPerIteration;
            while (left > 0) {
                const ssize_t r = ::recv(fd, buf.data(), size_t(std::min<qint64>(left, qint64(buf.size()))), 0);
                if (r <= 0)
                    return;
                left -= r;
            }
        });
        for (int i = 0; i < records; ++i) {
            const char *record = pool.constData() + qint64(i) * recordSize;
            qint64 done = 0;
            while (done < recordSize) {
                const ssize_t w = ::send(c, record + done, size_t(recordSize - done), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                done += w;
            }
        }
        reader.join();
    }
    state.SetBytesProcessed(state.iterations() * qint64(records) * recordSize);
    ::close(c);
    ::close(s);
}

} // namespace

// Arguments: record size, encrypted, zstd.
BENCHMARK(BM_FramedStream)
    ->ArgsProduct({{64 * 1024, 4 * 1024 * 1024}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawLoopbackCopy)->Arg(64 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
