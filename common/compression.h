#pragma once
// The two compressed block forms of every compressing channel:
// - zlib: an RFC 1950 stream, exactly what qCompress writes minus Qt's
//   four-byte big-endian length; no uncompressed length is carried.
// - zstd: one zstd frame from zstd's streaming compressor (default frame
//   parameters, no checksum; readers never rely on a content size in the
//   header, which only the frame of an empty input carries); one context
//   per call.
// Decompression always takes an output bound from its caller and fails when
// the output would pass it; no block ever inflates past MaxDecompressedSize.

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <vector>

// Upper bound of any decompressed block, whatever the caller asks for.
inline constexpr std::size_t MaxDecompressedSize = 104857600;

class TMyZLibCompressor
{
public:
    TMyZLibCompressor() = delete;

    // Empty in: out cleared, true. Otherwise out becomes the zlib stream of in
    // at level (-1: zlib's default); false when nothing was produced.
    static bool gzipCompress(const QByteArray &in, QByteArray &out, int level);
    // out becomes the content of the zlib stream at the start of in (bytes
    // after its end are ignored). True exactly when out is non-empty; a null,
    // corrupt or truncated stream, or one whose content would pass maxOut
    // (clamped to MaxDecompressedSize), leaves out empty and gives false.
    static bool gzipDecompress(const QByteArray &in, QByteArray &out, std::size_t maxOut);
    // Asked before the output's room grows from held to next bytes (held is
    // 0 for the first room; both are held while it moves); false stops the
    // decompression.
    using TRoomCheck = std::function<bool(std::size_t held, std::size_t next)>;
    // The same, inflating in steps: the room starts at the compressed size
    // and doubles, and grows only when aRoomCheck agrees, so that a caller
    // can count what the output holds as it grows.
    static bool gzipDecompress(const QByteArray &in, QByteArray &out, std::size_t maxOut,
                               const TRoomCheck &aRoomCheck);
};

class TZstdCompression
{
public:
    TZstdCompression() = delete;

    // The zstd frame of in; empty on failure. An empty in gives a short frame.
    static std::vector<unsigned char> compressData(const std::vector<unsigned char> &in, int level);
    // Clears out and decodes the first frame of in (later bytes are ignored).
    // False on corrupt, truncated or empty input and when the content would
    // pass maxOut (clamped to MaxDecompressedSize); out then holds what was
    // decoded before the failure.
    static bool decompressData(const std::vector<unsigned char> &in, std::vector<unsigned char> &out,
                               std::size_t maxOut);
};

class TZstdCompressionQt
{
public:
    TZstdCompressionQt() = delete;

    static QByteArray compressData(const QByteArray &in, int level);
    // On success out becomes the decoded bytes; on failure out is unchanged.
    static bool decompressData(const QByteArray &in, QByteArray &out, std::size_t maxOut);
};
