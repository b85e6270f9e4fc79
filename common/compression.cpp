#include "common/compression.h"

#include <zlib.h>
// For ZSTD_c_stableInBuffer (an advanced parameter of the stable ABI's setter).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <limits>

namespace {

constexpr int ZstdDefaultLevel = 3;
// First output room of a zlib inflate when the compressed block is tiny.
constexpr std::size_t ZlibMinOutputStep = 4096;

std::size_t effectiveBound(std::size_t maxOut)
{
    return std::min(maxOut, MaxDecompressedSize);
}

// Streams in through a fresh compression context into out (anything with
// size/resize/data of bytes). False on any zstd error.
template <class Buffer>
bool zstdCompressInto(const unsigned char *in, std::size_t length, int level, Buffer &out)
{
    ZSTD_CCtx *ctx = ZSTD_createCCtx();
    if (!ctx)
        return false;
    bool ok = true;
    if (level != ZstdDefaultLevel)
        ok = !ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level));
    // The whole input stays in place for the call, so zstd may read it where
    // it lies instead of copying it through its own ring buffer, whose wrap
    // forces the slower split-window match search (about 1.5 times the time
    // on a screen frame). Below one full block zstd would then wait for the
    // end directive and write the content size into the frame header, so
    // small inputs keep the buffered mode: the frame form is the same.
    if (ok && length >= ZSTD_BLOCKSIZE_MAX)
        ok = !ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_stableInBuffer, 1));

    const std::size_t chunkSize = ZSTD_CStreamOutSize();
    std::vector<unsigned char> chunk(chunkSize);
    out.reserve(static_cast<decltype(out.size())>(length));
    auto append = [&out, &chunk](std::size_t produced) {
        const auto at = out.size();
        out.resize(at + static_cast<decltype(out.size())>(produced));
        std::copy(chunk.data(), chunk.data() + produced, reinterpret_cast<unsigned char *>(out.data()) + at);
    };

    ZSTD_inBuffer input{in, length, 0};
    while (ok && input.pos < input.size) {
        ZSTD_outBuffer output{chunk.data(), chunkSize, 0};
        const std::size_t before = input.pos;
        ok = !ZSTD_isError(ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_continue));
        if (ok)
            append(output.pos);
        if (input.pos == before && output.pos == 0)
            break; // zstd holds the rest back for the end of the frame
    }
    while (ok) {
        ZSTD_outBuffer output{chunk.data(), chunkSize, 0};
        const std::size_t remaining = ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_end);
        ok = !ZSTD_isError(remaining);
        if (ok)
            append(output.pos);
        if (remaining == 0)
            break;
    }
    ZSTD_freeCCtx(ctx);
    return ok;
}

// Decodes the first frame of in into out, never letting out pass bound.
// A call that leaves input used up and the chunk not full, without the frame
// being complete, means the frame was cut short: fail at once rather than
// ask zstd again.
template <class Buffer>
bool zstdDecompressInto(const unsigned char *in, std::size_t length, std::size_t bound, Buffer &out)
{
    ZSTD_DCtx *ctx = ZSTD_createDCtx();
    if (!ctx)
        return false;
    const std::size_t chunkSize = ZSTD_DStreamOutSize();
    std::vector<unsigned char> chunk(chunkSize);
    ZSTD_inBuffer input{in, length, 0};
    bool ok = false;
    for (;;) {
        ZSTD_outBuffer output{chunk.data(), chunkSize, 0};
        const std::size_t before = input.pos;
        const std::size_t hint = ZSTD_decompressStream(ctx, &output, &input);
        if (ZSTD_isError(hint))
            break;
        if (output.pos > bound - static_cast<std::size_t>(out.size()))
            break;
        if (output.pos > 0) {
            const auto at = out.size();
            out.resize(at + static_cast<decltype(out.size())>(output.pos));
            std::copy(chunk.data(), chunk.data() + output.pos,
                      reinterpret_cast<unsigned char *>(out.data()) + at);
        }
        if (hint == 0) {
            ok = true;
            break;
        }
        const bool chunkFull = output.pos == output.size;
        if (!chunkFull && input.pos == input.size)
            break; // needs input that is not there
        if (!chunkFull && output.pos == 0 && input.pos == before)
            break; // no progress at all
    }
    ZSTD_freeDCtx(ctx);
    return ok;
}

} // namespace

bool TMyZLibCompressor::gzipCompress(const QByteArray &in, QByteArray &out, int level)
{
    if (in.isEmpty()) {
        out.clear();
        return true;
    }
    QByteArray result = qCompress(in, level);
    if (result.size() <= 4)
        return false;
    result.remove(0, 4); // Qt's own length prefix is not part of the form
    out.swap(result);
    return true;
}

bool TMyZLibCompressor::gzipDecompress(const QByteArray &in, QByteArray &out, std::size_t maxOut)
{
    return gzipDecompress(in, out, maxOut, TRoomCheck());
}

bool TMyZLibCompressor::gzipDecompress(const QByteArray &in, QByteArray &out, std::size_t maxOut,
                                       const TRoomCheck &aRoomCheck)
{
    out.clear();
    if (in.isNull() || in.isEmpty())
        return false;
    const std::size_t bound =
        std::min(effectiveBound(maxOut), static_cast<std::size_t>(std::numeric_limits<int>::max() / 2));

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    stream.avail_in = static_cast<uInt>(in.size());

    // The compressed length is the first guess of the output size; the room
    // doubles while the stream needs more, up to one byte past the bound, so
    // that content of exactly the bound still completes.
    const std::size_t cap = bound + 1;
    QByteArray result;
    std::size_t room = std::min(cap, std::max<std::size_t>(in.size(), ZlibMinOutputStep));
    bool ok = false;
    for (;;) {
        if (room > static_cast<std::size_t>(result.size())) {
            const std::size_t held = static_cast<std::size_t>(result.capacity());
            if (aRoomCheck && !aRoomCheck(held, room))
                break;
            // Exactly the room: a plain resize would round a growing block up
            // to the next power of two.
            result.reserve(static_cast<int>(room));
            result.resize(static_cast<int>(room));
        }
        const std::size_t used = stream.total_out;
        stream.next_out = reinterpret_cast<Bytef *>(result.data()) + used;
        stream.avail_out = static_cast<uInt>(room - used);
        const uInt availBefore = stream.avail_in;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            ok = stream.total_out > 0 && stream.total_out <= bound;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            break; // corrupt, or a preset dictionary that no caller supplies
        if (stream.avail_out != 0) {
            // Room was left, so inflate stopped for want of input.
            if (stream.avail_in == 0 || stream.avail_in == availBefore)
                break;
            continue;
        }
        if (room >= cap)
            break; // the content passes the caller's bound
        room = std::min(cap, room * 2);
    }
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (!ok)
        return false;
    result.resize(static_cast<int>(produced));
    out.swap(result);
    return true;
}

std::vector<unsigned char> TZstdCompression::compressData(const std::vector<unsigned char> &in, int level)
{
    std::vector<unsigned char> out;
    if (!zstdCompressInto(in.data(), in.size(), level, out))
        return {};
    return out;
}

bool TZstdCompression::decompressData(const std::vector<unsigned char> &in, std::vector<unsigned char> &out,
                                      std::size_t maxOut)
{
    out.clear();
    return zstdDecompressInto(in.data(), in.size(), effectiveBound(maxOut), out);
}

QByteArray TZstdCompressionQt::compressData(const QByteArray &in, int level)
{
    QByteArray out;
    if (!zstdCompressInto(reinterpret_cast<const unsigned char *>(in.constData()),
                          static_cast<std::size_t>(in.size()), level, out))
        return QByteArray();
    return out;
}

bool TZstdCompressionQt::decompressData(const QByteArray &in, QByteArray &out, std::size_t maxOut)
{
    const std::size_t bound =
        std::min(effectiveBound(maxOut), static_cast<std::size_t>(std::numeric_limits<int>::max() / 2));
    QByteArray result;
    if (!zstdDecompressInto(reinterpret_cast<const unsigned char *>(in.constData()),
                            static_cast<std::size_t>(in.size()), bound, result))
        return false;
    out.swap(result);
    return true;
}
