#include "common/compression.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t NoBound = std::numeric_limits<std::size_t>::max();
constexpr std::size_t MiB = 1024 * 1024;

QByteArray sampleText(int size)
{
    QByteArray text;
    std::mt19937 gen(3);
    while (text.size() < size)
        text += "window " + QByteArray::number(static_cast<int>(gen() % 50)) + " moved; ";
    return text.left(size);
}

Bytes bytes(const QByteArray &q)
{
    return Bytes(q.begin(), q.end());
}

QByteArray qbytes(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size()));
}

// A zlib stream of `size` zero bytes, made by zlib itself in slices, so that
// huge contents never stand in memory.
QByteArray zlibOfZeros(std::size_t size)
{
    z_stream s{};
    EXPECT_EQ(deflateInit(&s, 9), Z_OK);
    const std::vector<unsigned char> zeros(MiB, 0);
    std::vector<unsigned char> chunk(64 * 1024);
    QByteArray out;
    std::size_t left = size;
    int rc = Z_OK;
    do {
        const std::size_t slice = std::min(left, zeros.size());
        s.next_in = const_cast<unsigned char *>(zeros.data());
        s.avail_in = static_cast<uInt>(slice);
        left -= slice;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            s.next_out = chunk.data();
            s.avail_out = static_cast<uInt>(chunk.size());
            rc = deflate(&s, flush);
            out.append(reinterpret_cast<const char *>(chunk.data()), static_cast<int>(chunk.size() - s.avail_out));
        } while (s.avail_out == 0);
    } while (left > 0);
    EXPECT_EQ(rc, Z_STREAM_END);
    deflateEnd(&s);
    return out;
}

// A zstd frame of `size` zero bytes, made the same way.
Bytes zstdOfZeros(std::size_t size)
{
    ZSTD_CCtx *ctx = ZSTD_createCCtx();
    const Bytes zeros(MiB, 0);
    Bytes chunk(ZSTD_CStreamOutSize());
    Bytes out;
    std::size_t left = size;
    std::size_t rc = 0;
    do {
        const std::size_t slice = std::min(left, zeros.size());
        left -= slice;
        ZSTD_inBuffer in{zeros.data(), slice, 0};
        const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
        do {
            ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
            rc = ZSTD_compressStream2(ctx, &o, &in, mode);
            EXPECT_FALSE(ZSTD_isError(rc));
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(o.pos));
        } while (mode == ZSTD_e_end ? rc != 0 : in.pos < in.size);
    } while (left > 0);
    ZSTD_freeCCtx(ctx);
    return out;
}

} // namespace

// ---------------------------------------------------------------- zlib

TEST(ZlibForm, IsQtStreamWithoutLengthPrefix)
{
    QByteArray out;
    ASSERT_TRUE(TMyZLibCompressor::gzipCompress(QByteArray("a"), out, -1));
    // RFC 1950 header for the default level, the deflate data, Adler-32.
    EXPECT_EQ(out.toHex(), QByteArray("789c4b0400006200" "62"));

    for (const int size : {1, 100, 70000}) {
        SCOPED_TRACE(size);
        const QByteArray text = sampleText(size);
        ASSERT_TRUE(TMyZLibCompressor::gzipCompress(text, out, -1));
        EXPECT_EQ(out, qCompress(text, -1).mid(4));
        EXPECT_EQ(out.left(2), QByteArray::fromHex("789c"));
        // Qt's own length prefix in front lets qUncompress read it.
        QByteArray prefixed(4, '\0');
        prefixed[0] = static_cast<char>((size >> 24) & 0xff);
        prefixed[1] = static_cast<char>((size >> 16) & 0xff);
        prefixed[2] = static_cast<char>((size >> 8) & 0xff);
        prefixed[3] = static_cast<char>(size & 0xff);
        EXPECT_EQ(qUncompress(prefixed + out), text);
        // Plain zlib reads it as well.
        std::vector<unsigned char> back(static_cast<std::size_t>(size));
        uLongf backSize = static_cast<uLongf>(back.size());
        ASSERT_EQ(uncompress(back.data(), &backSize, reinterpret_cast<const Bytef *>(out.constData()),
                             static_cast<uLong>(out.size())),
                  Z_OK);
        EXPECT_EQ(qbytes(Bytes(back.begin(), back.begin() + static_cast<long>(backSize))), text);

        QByteArray round;
        ASSERT_TRUE(TMyZLibCompressor::gzipDecompress(out, round, NoBound));
        EXPECT_EQ(round, text);
    }
    ASSERT_TRUE(TMyZLibCompressor::gzipCompress(sampleText(500), out, 9));
    EXPECT_EQ(out.left(2), QByteArray::fromHex("78da"));
}

TEST(ZlibForm, EmptyAndBrokenInputs)
{
    QByteArray out("stale");
    ASSERT_TRUE(TMyZLibCompressor::gzipCompress(QByteArray(), out, -1));
    EXPECT_TRUE(out.isEmpty());

    QByteArray good;
    ASSERT_TRUE(TMyZLibCompressor::gzipCompress(sampleText(5000), good, -1));
    QByteArray corrupt = good;
    corrupt[good.size() / 2] = static_cast<char>(corrupt[good.size() / 2] ^ 0x5a);
    corrupt[good.size() / 2 + 1] = static_cast<char>(corrupt[good.size() / 2 + 1] ^ 0xa5);
    QByteArray badChecksum = good;
    badChecksum[good.size() - 1] = static_cast<char>(badChecksum[good.size() - 1] ^ 1);

    struct Case { const char *name; QByteArray in; };
    const Case cases[] = {
        {"null", QByteArray()},
        {"empty", QByteArray("")},
        {"header only", good.left(2)},
        {"cut short", good.left(good.size() / 2)},
        {"trailer missing", good.left(good.size() - 4)},
        {"corrupt", corrupt},
        {"bad checksum", badChecksum},
        {"not zlib", QByteArray("hello, world")},
        // A valid stream whose content is empty reads as a failure.
        {"empty content", QByteArray::fromHex("789c030000000001")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        out = "stale";
        EXPECT_FALSE(TMyZLibCompressor::gzipDecompress(c.in, out, NoBound));
        EXPECT_TRUE(out.isEmpty());
    }

    // Bytes after the end of the stream are ignored.
    ASSERT_TRUE(TMyZLibCompressor::gzipDecompress(good + "trailing", out, NoBound));
    EXPECT_EQ(out, sampleText(5000));
}

TEST(ZlibForm, HighRatioContentInflatesFully)
{
    const QByteArray zeros(4 * MiB, '\0');
    QByteArray packed;
    ASSERT_TRUE(TMyZLibCompressor::gzipCompress(zeros, packed, -1));
    ASSERT_LT(packed.size(), zeros.size() / 500);
    QByteArray out;
    ASSERT_TRUE(TMyZLibCompressor::gzipDecompress(packed, out, 4 * MiB));
    EXPECT_EQ(out, zeros);
}

TEST(ZlibForm, OutputBoundIsExact)
{
    const QByteArray text = sampleText(100000);
    QByteArray packed;
    ASSERT_TRUE(TMyZLibCompressor::gzipCompress(text, packed, -1));
    struct Case { std::size_t bound; bool ok; };
    const Case cases[] = {{100000, true}, {99999, false}, {1, false}, {0, false}, {100001, true}, {NoBound, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bound);
        QByteArray out;
        EXPECT_EQ(TMyZLibCompressor::gzipDecompress(packed, out, c.bound), c.ok);
        EXPECT_EQ(out, c.ok ? text : QByteArray());
    }
}

TEST(ZlibForm, DecompressionBombsStopAtTheBound)
{
    // 64 MiB of zeros in about 64 KiB: refused at a 1 MiB bound.
    const QByteArray bomb = zlibOfZeros(64 * MiB);
    ASSERT_LT(bomb.size(), 128 * 1024);
    QByteArray out;
    EXPECT_FALSE(TMyZLibCompressor::gzipDecompress(bomb, out, MiB));
    EXPECT_TRUE(out.isEmpty());

    // Past the process-wide ceiling, whatever bound the caller names.
    const QByteArray huge = zlibOfZeros(MaxDecompressedSize + 1);
    EXPECT_FALSE(TMyZLibCompressor::gzipDecompress(huge, out, NoBound));
    EXPECT_TRUE(out.isEmpty());
    const QByteArray atCeiling = zlibOfZeros(MaxDecompressedSize);
    ASSERT_TRUE(TMyZLibCompressor::gzipDecompress(atCeiling, out, NoBound));
    EXPECT_EQ(static_cast<std::size_t>(out.size()), MaxDecompressedSize);
}

// Stepwise inflation asks before every growth of its room, with the room it
// holds and the one it would take; the output's capacity never passes what
// was agreed, and a refusal stops it with nothing out.
TEST(ZlibForm, StepwiseRoomIsAskedForAndCanBeRefused)
{
    const QByteArray zeros(4 * MiB, '\0');
    QByteArray packed;
    ASSERT_TRUE(TMyZLibCompressor::gzipCompress(zeros, packed, -1));
    struct Case { const char *name; std::size_t most; bool ok; };
    const Case cases[] = {{"room enough", 8 * MiB, true}, {"room for half", 2 * MiB, false}, {"no room", 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::size_t, std::size_t>> asked;
        const auto check = [&](std::size_t held, std::size_t next) {
            asked.emplace_back(held, next);
            return next <= c.most;
        };
        QByteArray out;
        EXPECT_EQ(TMyZLibCompressor::gzipDecompress(packed, out, 4 * MiB, check), c.ok);
        EXPECT_EQ(out, c.ok ? zeros : QByteArray());
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front().first, 0u);
        for (std::size_t i = 1; i < asked.size(); ++i) {
            EXPECT_GT(asked[i].second, asked[i].first);
            EXPECT_GE(asked[i].first, asked[i - 1].second) << "what it holds is the room agreed before";
            EXPECT_LE(asked[i].first, asked[i - 1].second + 64) << "and no more";
        }
        if (c.ok) {
            EXPECT_LE(static_cast<std::size_t>(out.capacity()), asked.back().second + 64);
        }
    }
}

// ---------------------------------------------------------------- zstd

TEST(ZstdForm, FrameHeaderCarriesNoContentSizeOrChecksum)
{
    const QByteArray text = sampleText(300000);
    const QByteArray frame = TZstdCompressionQt::compressData(text, 3);
    ASSERT_GT(frame.size(), 6);
    EXPECT_EQ(TZstdCompression::compressData(bytes(text), 3), bytes(frame));
    // Magic 28 B5 2F FD; descriptor 00: no content size, no checksum, no
    // dictionary, not single-segment; window descriptor 58: 2 MiB (level 3).
    EXPECT_EQ(frame.left(6).toHex(), QByteArray("28b52ffd0058"));
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.constData(), static_cast<std::size_t>(frame.size())),
              ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.constData(), static_cast<std::size_t>(frame.size())),
              static_cast<std::size_t>(frame.size()));

    // The one-shot decoder of the zstd library reads it back.
    std::vector<char> back(text.size());
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), frame.constData(), static_cast<std::size_t>(frame.size())),
              static_cast<std::size_t>(text.size()));
    EXPECT_EQ(QByteArray(back.data(), static_cast<int>(back.size())), text);

    // A one-byte input is one raw last block after the same header.
    EXPECT_EQ(TZstdCompressionQt::compressData(QByteArray("a"), 3).toHex(), QByteArray("28b52ffd0058090000" "61"));

    // The same header at every size around zstd's block size (128 KiB).
    for (const int size : {2, 1000, 131071, 131072, 131073, 262144, 1 << 20}) {
        SCOPED_TRACE(size);
        const QByteArray sized = sampleText(size);
        const QByteArray f = TZstdCompressionQt::compressData(sized, 3);
        EXPECT_EQ(f.left(6).toHex(), QByteArray("28b52ffd0058"));
        EXPECT_EQ(qbytes(TZstdCompression::compressData(bytes(sized), 3)), f);
        QByteArray out;
        ASSERT_TRUE(TZstdCompressionQt::decompressData(f, out, NoBound));
        EXPECT_EQ(out, sized);
    }
}

TEST(ZstdForm, EmptyInputGivesShortValidFrame)
{
    const Bytes frame = TZstdCompression::compressData(Bytes(), 3);
    // Single segment, content size 0, one empty raw last block.
    EXPECT_EQ(qbytes(frame).toHex(), QByteArray("28b52ffd2000010000"));
    Bytes out{9, 9};
    ASSERT_TRUE(TZstdCompression::decompressData(frame, out, NoBound));
    EXPECT_TRUE(out.empty());
    QByteArray qout("stale");
    ASSERT_TRUE(TZstdCompressionQt::decompressData(qbytes(frame), qout, NoBound));
    EXPECT_TRUE(qout.isEmpty());
}

TEST(ZstdForm, RoundTripsAtSeveralLevels)
{
    const QByteArray text = sampleText(200000);
    for (const int level : {1, 3, 9, 19, -5}) {
        SCOPED_TRACE(level);
        const QByteArray frame = TZstdCompressionQt::compressData(text, level);
        ASSERT_FALSE(frame.isEmpty());
        QByteArray out;
        ASSERT_TRUE(TZstdCompressionQt::decompressData(frame, out, NoBound));
        EXPECT_EQ(out, text);
    }
}

TEST(ZstdForm, AcceptsFramesOfOtherEncoders)
{
    const QByteArray text = sampleText(50000);
    std::vector<char> oneShot(ZSTD_compressBound(static_cast<std::size_t>(text.size())));
    const std::size_t oneShotSize = ZSTD_compress(oneShot.data(), oneShot.size(), text.constData(),
                                                  static_cast<std::size_t>(text.size()), 3);
    ASSERT_FALSE(ZSTD_isError(oneShotSize));

    ZSTD_CCtx *ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
    std::vector<char> checked(ZSTD_compressBound(static_cast<std::size_t>(text.size())));
    const std::size_t checkedSize =
        ZSTD_compress2(ctx, checked.data(), checked.size(), text.constData(), static_cast<std::size_t>(text.size()));
    ZSTD_freeCCtx(ctx);
    ASSERT_FALSE(ZSTD_isError(checkedSize));

    for (const QByteArray &frame : {QByteArray(oneShot.data(), static_cast<int>(oneShotSize)),
                                    QByteArray(checked.data(), static_cast<int>(checkedSize))}) {
        QByteArray out;
        ASSERT_TRUE(TZstdCompressionQt::decompressData(frame, out, NoBound));
        EXPECT_EQ(out, text);
    }
    // A damaged checksum is caught.
    QByteArray bad(checked.data(), static_cast<int>(checkedSize));
    bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 1);
    QByteArray out("kept");
    EXPECT_FALSE(TZstdCompressionQt::decompressData(bad, out, NoBound));
    EXPECT_EQ(out, QByteArray("kept"));
}

TEST(ZstdForm, OnlyTheFirstFrameIsRead)
{
    const QByteArray a = TZstdCompressionQt::compressData(QByteArray("first"), 3);
    const QByteArray b = TZstdCompressionQt::compressData(QByteArray("second"), 3);
    QByteArray out;
    ASSERT_TRUE(TZstdCompressionQt::decompressData(a + b, out, NoBound));
    EXPECT_EQ(out, QByteArray("first"));
}

TEST(ZstdForm, TruncatedAndDamagedFramesFail)
{
    const QByteArray text = sampleText(400000);
    const QByteArray frame = TZstdCompressionQt::compressData(text, 3);
    ASSERT_GT(frame.size(), 100);
    QByteArray corrupt = frame;
    for (int i = 20; i < 60; ++i)
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x3c);

    struct Case { QByteArray name; QByteArray in; };
    std::vector<Case> cases = {
        {"empty", QByteArray()},
        {"half", frame.left(frame.size() / 2)},
        {"last byte missing", frame.left(frame.size() - 1)},
        {"corrupt", corrupt},
        {"not zstd", QByteArray("definitely not a frame")},
        {"magic only, empty frame cut", TZstdCompressionQt::compressData(QByteArray(), 3).left(8)},
    };
    for (int n = 1; n <= 5; ++n)
        cases.push_back({"first " + QByteArray::number(n) + " bytes", frame.left(n)});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.constData());
        QByteArray out("kept");
        EXPECT_FALSE(TZstdCompressionQt::decompressData(c.in, out, NoBound));
        EXPECT_EQ(out, QByteArray("kept"));
        Bytes v{1, 2, 3};
        EXPECT_FALSE(TZstdCompression::decompressData(bytes(c.in), v, NoBound));
        EXPECT_LE(v.size(), static_cast<std::size_t>(text.size()));
    }
}

TEST(ZstdForm, OutputBoundIsExact)
{
    const QByteArray text = sampleText(300000);
    const QByteArray frame = TZstdCompressionQt::compressData(text, 3);
    struct Case { std::size_t bound; bool ok; };
    const Case cases[] = {{300000, true}, {299999, false}, {1, false}, {0, false}, {NoBound, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bound);
        QByteArray out("kept");
        EXPECT_EQ(TZstdCompressionQt::decompressData(frame, out, c.bound), c.ok);
        EXPECT_EQ(out, c.ok ? text : QByteArray("kept"));
        Bytes v;
        EXPECT_EQ(TZstdCompression::decompressData(bytes(frame), v, c.bound), c.ok);
        EXPECT_LE(v.size(), std::min<std::size_t>(c.bound, 300000));
    }
}

TEST(ZstdForm, DecompressionBombsStopAtTheBound)
{
    const Bytes bomb = zstdOfZeros(256 * MiB);
    ASSERT_LT(bomb.size(), 64u * 1024);
    Bytes out;
    EXPECT_FALSE(TZstdCompression::decompressData(bomb, out, MiB));
    EXPECT_LE(out.size(), MiB);
    QByteArray qout("kept");
    EXPECT_FALSE(TZstdCompressionQt::decompressData(qbytes(bomb), qout, MiB));
    EXPECT_EQ(qout, QByteArray("kept"));

    // Past the process-wide ceiling, whatever bound the caller names.
    EXPECT_FALSE(TZstdCompression::decompressData(bomb, out, NoBound));
    EXPECT_LE(out.size(), MaxDecompressedSize);
    const Bytes atCeiling = zstdOfZeros(MaxDecompressedSize);
    ASSERT_TRUE(TZstdCompression::decompressData(atCeiling, out, NoBound));
    EXPECT_EQ(out.size(), MaxDecompressedSize);
}
