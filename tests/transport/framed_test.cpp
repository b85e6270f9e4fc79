// The framed record stream over loopback: both directions with each
// compression and with and without a key, the exact frame and record bytes,
// keep-alives, the watchdog and the handling of bad frames and blocks.

#include "common/compression.h"
#include "common/framed_block.h"
#include "common/msg_transport_thread.h"
#include "common/my_encryption.h"
#include "common/tcp_socket.h"
#include "loopback_server.h"
#include "raw_peer.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace kolvo::test;

namespace {

// A listener whose connections run a transport that sends every record it
// reads straight back with its code raised by 1000 (or, while fHold is set,
// leaves every record where it is).
class EchoServer
{
public:
    EchoServer(bool useZstd, unsigned int key)
        : fThread([this, useZstd, key](TMySocketBase &s) {
              TMsgTransportThread t(s, key);
              t.fUseZstd = useZstd;
              t.start();
              if (t.waitForInit()) {
                  while (t.isRunning() && !fStop) {
                      int code = 0;
                      QByteArray payload;
                      bool any = false;
                      while (!fHold && t.read(code, payload)) {
                          t.send(code + 1000, payload);
                          any = true;
                      }
                      if (!any)
                          QThread::msleep(2);
                  }
              }
              if (!t.isRunning()) {
                  fError = t.fErrorCode.load();
                  fEndedAt = fClock.elapsed();
              }
              fEnded = true;
          })
    {
        fClock.start();
    }
    ~EchoServer() { fStop = true; }
    quint16 port() const { return fThread.port(); }
    bool waitEnded(int ms) { return waitFor([&] { return fEnded.load(); }, ms); }

    std::atomic<bool> fStop{false};
    std::atomic<bool> fHold{false};
    std::atomic<bool> fEnded{false};
    std::atomic<int> fError{-1};
    std::atomic<qint64> fEndedAt{-1};
    QElapsedTimer fClock;
    LoopbackServerThread fThread;
};

QByteArray record(int code, const QByteArray &payload)
{
    return le32(code) + le64(payload.size()) + payload;
}

QByteArray zlibBlock(const QByteArray &plain)
{
    return qCompress(plain).mid(4);
}

QByteArray frame(const QByteArray &block)
{
    return be64(block.size()) + block;
}

// Reads frames off a raw connection, skipping keep-alives, until the
// decompressed records reach n bytes.
QByteArray readRecords(int fd, int n, int ms)
{
    QByteArray plain;
    QElapsedTimer t;
    t.start();
    while (plain.size() < n && t.elapsed() < ms) {
        const QByteArray len = recvExact(fd, 8, int(ms - t.elapsed()));
        if (len.size() != 8)
            break;
        const qint64 length = qFromBigEndian<qint64>(len.constData());
        if (length <= 0)
            continue;
        const QByteArray block = recvExact(fd, int(length), int(ms - t.elapsed()));
        EXPECT_TRUE(block.startsWith(QByteArray::fromHex("789c"))) << "a zlib stream at the default level";
        QByteArray out;
        EXPECT_TRUE(TMyZLibCompressor::gzipDecompress(block, out, std::size_t(TMsgTransportThread::MaxFrameLength)));
        plain += out;
    }
    return plain;
}

QByteArray randomBytes(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(12345);
    for (int i = 0; i < n; ++i)
        b[i] = char(gen.generate());
    return b;
}

} // namespace

TEST(FramedStream, RecordsTravelBothWaysWithEachCompressionWithAndWithoutKey)
{
    const unsigned int key = TMyEncryption::generateOpenSSLKey();
    ASSERT_NE(key, 0u);
    struct Case
    {
        bool zstd;
        unsigned int key;
    };
    const Case cases[] = {{false, 0}, {true, 0}, {false, key}, {true, key}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "zstd " << c.zstd << " key " << c.key);
        EchoServer server(c.zstd, c.key);
        TTCPSocket socket;
        socket.fHost = QStringLiteral("127.0.0.1");
        socket.fPort = server.port();
        socket.start();
        ASSERT_TRUE(socket.waitConnected(5000));
        TMsgTransportThread t(socket, c.key);
        t.fUseZstd = c.zstd;
        t.start();
        ASSERT_TRUE(t.waitForInit());

        QList<QPair<int, QByteArray>> sent = {
            {1, QByteArray()},
            {2, QByteArray("abc")},
            {3, randomBytes(1024 * 1024)},
            {-4, QByteArray(5 * 1024 * 1024, 'c')},
        };
        for (auto &r : sent)
            t.send(r.first, r.second);
        QList<QPair<int, QByteArray>> got;
        ASSERT_TRUE(waitFor(
            [&] {
                int code = 0;
                QByteArray p;
                while (t.read(code, p))
                    got.append(qMakePair(code, p));
                return got.size() >= sent.size() || !t.isRunning();
            },
            20000));
        ASSERT_EQ(got.size(), sent.size());
        for (int i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].first, sent[i].first + 1000);
            EXPECT_EQ(got[i].second, sent[i].second);
        }
        EXPECT_EQ(t.fErrorCode, 0);
    }
}

TEST(FramedStream, WireCarriesBigEndianFramesOfLittleEndianRecords)
{
    EchoServer server(false, 0);
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    const QByteArray records = record(7, "hello") + record(8, QByteArray());
    ASSERT_TRUE(sendAll(fd, frame(zlibBlock(records))));
    const QByteArray expected = record(1007, "hello") + record(1008, QByteArray());
    EXPECT_EQ(readRecords(fd, expected.size(), 5000).toHex(), expected.toHex());
    closeFd(fd);
}

TEST(FramedStream, IdleLinkCarriesKeepAlives)
{
    EchoServer server(false, 0);
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(recvExact(fd, 8, 4000), be64(0));
        // Eleven passes of at most 200 ms after the last frame, plus start-up.
        EXPECT_LT(t.elapsed(), 2200 + 800);
        t.restart();
    }
    closeFd(fd);
}

TEST(FramedStream, SilentPeerIsDroppedWhileKeepAlivesKeepALinkOpen)
{
    EchoServer silent(false, 0);
    EchoServer talking(false, 0);
    const int quiet = rawConnect(silent.port());
    const int alive = rawConnect(talking.port());
    ASSERT_GE(quiet, 0);
    ASSERT_GE(alive, 0);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < TMsgTransportThread::FrameWatchdogMs + 2500) {
        ASSERT_TRUE(sendAll(alive, be64(0)));
        QThread::msleep(1000);
    }
    EXPECT_TRUE(silent.fEnded);
    EXPECT_EQ(silent.fError, TMsgTransportThread::ErrorNoFrame);
    EXPECT_GE(silent.fEndedAt, TMsgTransportThread::FrameWatchdogMs);
    EXPECT_FALSE(talking.fEnded);
    closeFd(quiet);
    closeFd(alive);
}

TEST(FramedStream, FrameLengthsAndBlocksGetTheirHandling)
{
    const unsigned int key = TMyEncryption::generateOpenSSLKey();
    const QByteArray good = frame(zlibBlock(record(5, "ok")));
    QByteArray badRecordLength = record(5, "0123456789");
    qToLittleEndian<qint64>(100, badRecordLength.data() + 4);
    QByteArray negativeLength = record(5, "0123456789");
    qToLittleEndian<qint64>(-1, negativeLength.data() + 4);
    struct Case
    {
        const char *name;
        unsigned int key;
        QByteArray bytes;
        bool echoes;   // the stream stays up and answers the good frame
        int error;     // else the transport ends with this code
    };
    const Case cases[] = {
        {"keep-alive 0", 0, be64(0) + good, true, 0},
        {"negative length is a keep-alive", 0, be64(-5) + good, true, 0},
        {"length past the bound", 0, be64(TMsgTransportThread::MaxFrameLength + 1) + good, false,
         TMsgTransportThread::ErrorFrameTooLong},
        {"record longer than its block", 0, frame(zlibBlock(badRecordLength)), false,
         TMsgTransportThread::ErrorBadBlock},
        {"negative record length", 0, frame(zlibBlock(negativeLength)), false, TMsgTransportThread::ErrorBadBlock},
        {"half a record header", 0, frame(zlibBlock(QByteArray("\x05\0\0\0\x02", 5))), false,
         TMsgTransportThread::ErrorBadBlock},
        {"block that does not inflate", 0, frame("not a zlib stream"), false, 0},
        // No whole cipher block after header and IV: it never decrypts.
        {"block that does not decrypt", key, frame(QByteArray(51, 'x')), false, TMsgTransportThread::ErrorCrypto},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server(false, c.key);
        const int fd = rawConnect(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.bytes));
        if (c.echoes) {
            const QByteArray expected = record(1005, "ok");
            EXPECT_EQ(readRecords(fd, expected.size(), 5000), expected);
            EXPECT_FALSE(server.fEnded);
        } else {
            // Ends at once, although the peer keeps the link alive.
            ASSERT_TRUE(sendAll(fd, be64(0)));
            EXPECT_TRUE(server.waitEnded(3000));
            EXPECT_EQ(server.fError, c.error);
        }
        closeFd(fd);
    }
}

TEST(FramedStream, FrameOfExactlyTheBoundIsAccepted)
{
    EchoServer server(false, 0);
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    // A zlib stream ends by itself; the padding after it fills the frame.
    QByteArray block = zlibBlock(record(9, "big"));
    block.append(QByteArray(int(TMsgTransportThread::MaxFrameLength) - block.size(), '\0'));
    ASSERT_EQ(block.size(), TMsgTransportThread::MaxFrameLength);
    ASSERT_TRUE(sendAll(fd, frame(block)));
    block.clear();
    const QByteArray expected = record(1009, "big");
    EXPECT_EQ(readRecords(fd, expected.size(), 30000), expected);
    EXPECT_FALSE(server.fEnded);
    closeFd(fd);
}

TEST(FramedStream, SendAndReadOutsideTheRunningTransportDoNothing)
{
    RawListener listener;
    TTCPSocket socket;
    socket.fHost = QStringLiteral("127.0.0.1");
    socket.fPort = listener.port();
    socket.start();
    ASSERT_TRUE(socket.waitConnected(5000));
    const int peer = listener.accept(5000);
    {
        TMsgTransportThread t(socket, 0);
        QByteArray p("early");
        t.send(1, p);
        int code = 0;
        EXPECT_FALSE(t.read(code, p));
    }
    // The peer ends the stream with a frame past the bound; afterwards the
    // transport takes nothing.
    TMsgTransportThread t(socket, 0);
    t.start();
    ASSERT_TRUE(t.waitForInit());
    ASSERT_TRUE(sendAll(peer, be64(TMsgTransportThread::MaxFrameLength + 1)));
    ASSERT_TRUE(t.wait(5000));
    EXPECT_EQ(t.fErrorCode, TMsgTransportThread::ErrorFrameTooLong);
    QByteArray p("late");
    t.send(1, p);
    int code = 0;
    EXPECT_FALSE(t.read(code, p));
    // Nothing but keep-alives (if any) went out.
    const QByteArray seen = recvExact(peer, 64, 300);
    EXPECT_EQ(seen, QByteArray(seen.size(), '\0'));
    closeFd(peer);
}

// Each record costs a fixed overhead besides its bytes: a block's records
// are taken while that cost stays within the frame bound, and not one more.
TEST(FramedStream, RecordsCountTheirOverheadAgainstTheBound)
{
    const qint64 each = TMsgTransportThread::RecordHeaderBytes + TMsgTransportThread::RecordOverheadBytes;
    const int most = int(TMsgTransportThread::MaxFrameLength / each);
    QByteArray plain(most * TMsgTransportThread::RecordHeaderBytes, '\0');
    kolvo::framed::TRecords records;
    EXPECT_TRUE(kolvo::framed::parseRecords(plain, records));
    EXPECT_EQ(records.size(), most);
    records.clear();
    plain.append(QByteArray(TMsgTransportThread::RecordHeaderBytes, '\0'));
    EXPECT_FALSE(kolvo::framed::parseRecords(plain, records));
    EXPECT_TRUE(records.isEmpty());
    // Payload bytes count as themselves.
    const QByteArray one = record(3, QByteArray(int(TMsgTransportThread::MaxFrameLength - each), 'p'));
    EXPECT_TRUE(kolvo::framed::parseRecords(one, records));
    EXPECT_FALSE(kolvo::framed::parseRecords(one + record(4, {}), records));
}

// The receiving side without a socket: a byte stream of several frames is
// taken frame by frame, and each fault stops it at the frame that has it.
TEST(FramedStream, StreamBytesDecodeWithoutASocket)
{
    using namespace kolvo::framed;
    const unsigned int key = TMyEncryption::generateOpenSSLKey();
    QByteArray sealed = zlibBlock(record(8, "sealed"));
    ASSERT_TRUE(TMyEncryptionQt::encryptData(key, sealed));
    const QByteArray one = frame(zlibBlock(record(5, "ok")));
    const QByteArray two = frame(zlibBlock(record(6, "a") + record(7, QByteArray())));
    struct Case
    {
        const char *name;
        unsigned int key;
        QByteArray bytes;
        TStreamEnd end;
        int records;  // taken before the stop
        qint64 offset;  // where the stop left the offset
    };
    const Case cases[] = {
        {"two frames and a keep-alive", 0, one + be64(0) + two, TStreamEnd::NeedMore, 3,
         one.size() + 8 + two.size()},
        {"a frame cut short waits", 0, one + two.left(two.size() - 1), TStreamEnd::NeedMore, 1, one.size()},
        {"half a length waits", 0, one + QByteArray(5, '\0'), TStreamEnd::NeedMore, 1, one.size()},
        {"length past the bound", 0, one + be64(MaxFrameLength + 1), TStreamEnd::TooLong, 1, one.size()},
        {"record longer than its block", 0, frame(zlibBlock(le32(5) + le64(100) + "short")), TStreamEnd::BadBlock,
         0, 0},
        {"block that does not inflate", 0, frame("not a zlib stream"), TStreamEnd::Compression, 0, 0},
        {"block under a key", key, frame(sealed), TStreamEnd::NeedMore, 1, 8 + sealed.size()},
        // Header and IV, then 31 bytes: no whole cipher block, so it never
        // decrypts (a whole block would pass the padding check now and then).
        {"block that does not decrypt", key, frame(QByteArray(51, 'x')), TStreamEnd::Crypto, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qint64 offset = 0;
        TRecords taken;
        const TStreamEnd end = decodeStream(c.bytes, offset, c.key, false, [&](TRecords &r) { taken += r; });
        EXPECT_EQ(int(end), int(c.end));
        EXPECT_EQ(taken.size(), c.records);
        EXPECT_EQ(offset, c.offset);
    }
    // What a block carries, code and payload, in order.
    qint64 offset = 0;
    TRecords taken;
    decodeStream(one + two, offset, 0, false, [&](TRecords &r) { taken += r; });
    ASSERT_EQ(taken.size(), 3);
    EXPECT_EQ(taken[0], qMakePair(5, QByteArray("ok")));
    EXPECT_EQ(taken[1], qMakePair(6, QByteArray("a")));
    EXPECT_EQ(taken[2], qMakePair(7, QByteArray()));
}

namespace {
qint64 peakMemoryKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
} // namespace

// A frame of about 100 KB that inflates to the bound in empty records is
// refused at once, without building millions of them.
TEST(FramedStream, FrameOfEmptyRecordsToTheBoundIsRefused)
{
    QByteArray frameBytes;
    {
        const qint64 records = TMsgTransportThread::MaxFrameLength / TMsgTransportThread::RecordHeaderBytes;
        const QByteArray plain(int(records * TMsgTransportThread::RecordHeaderBytes), '\0');
        frameBytes = frame(qCompress(plain, 9).mid(4));
    }
    EXPECT_LT(frameBytes.size(), 110 * 1024);
    EchoServer server(false, 0);
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    const qint64 before = peakMemoryKb();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(sendAll(fd, frameBytes));
    EXPECT_TRUE(server.waitEnded(10000));
    EXPECT_EQ(server.fError, TMsgTransportThread::ErrorBadBlock);
    EXPECT_LT(clock.elapsed(), 10000);
    // The inflated block itself (100 MB) is held once; no list of records.
    EXPECT_LT(peakMemoryKb() - before, 400 * 1024);
    closeFd(fd);
}

// Records the reader has not taken yet hold the peer back once half their
// bound is used, instead of filling memory: the stream goes on, and every
// record arrives once the reader takes them again.
TEST(FramedStream, RecordsNotTakenHoldThePeerBack)
{
    EchoServer server(false, 0);
    server.fHold = true;
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    const QByteArray payload(512 * 1024, 'r');
    const int frames = int(2 * TMsgTransportThread::MaxQueuedRecordCost / payload.size());
    QByteArray expected;
    for (int i = 0; i < frames; ++i)
        expected += record(1000 + i, payload);
    std::thread sender([&] {
        for (int i = 0; i < frames; ++i)
            sendAll(fd, frame(zlibBlock(record(i, payload))));
    });
    EXPECT_FALSE(server.waitEnded(1500));
    server.fHold = false;
    EXPECT_EQ(readRecords(fd, expected.size(), 60000), expected);
    sender.join();
    EXPECT_FALSE(server.fEnded);
    closeFd(fd);
}

// One block whose records would cost more than the received-record bound
// ends the stream before any of them is held.
TEST(FramedStream, BlockOfRecordsPastTheQueueBoundEndsTheStream)
{
    const int count = int(TMsgTransportThread::MaxQueuedRecordCost / kolvo::framed::recordCost(0)) + 1;
    QByteArray plain;
    for (int i = 0; i < count; ++i)
        plain += record(7, {});
    EchoServer server(false, 0);
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, frame(zlibBlock(plain))));
    EXPECT_TRUE(server.waitEnded(10000));
    EXPECT_EQ(server.fError, TMsgTransportThread::ErrorBadBlock);
    closeFd(fd);
}
