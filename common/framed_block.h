#pragma once
// The framed record stream's wire form as plain functions over bytes, with no
// socket or thread: a frame is a big-endian int64 length (below 1: a
// keep-alive) and a block; a block is compressed (zstd or zlib), encrypted
// when a key handle is given, and holds records of a little-endian int32
// code, int64 length and payload. TMsgTransportThread reads its frames off
// the socket and hands the blocks here; tests and the fuzz target feed bytes
// directly.

#include <QByteArray>
#include <QList>
#include <QPair>

#include <functional>

namespace kolvo::framed {

// Largest frame a peer may announce; also the bound of a decompressed block.
constexpr qint64 MaxFrameLength = 104857600;
constexpr int FrameLengthBytes = 8;
constexpr int RecordHeaderBytes = 12;
// What a held record costs beyond its payload (list node, array header,
// allocation); a block's records, at this much each plus their payloads,
// stay within MaxFrameLength, so a block of empty records cannot make a
// list many times the bound.
constexpr int RecordOverheadBytes = 64;

constexpr int ZstdLevel = 3;
constexpr int ZlibLevel = -1;

using TRecords = QList<QPair<int, QByteArray>>;

enum class TFrameLength { KeepAlive, Block, TooLong };
// What a frame length read off the wire announces.
TFrameLength checkFrameLength(qint64 aLength);

// The records of a decrypted, decompressed block, all or none: false for a
// truncated record, a negative length, or records that together would cost
// more than aMaxCost (at most MaxFrameLength) to hold. Nothing is allocated
// for a refused block.
bool parseRecords(const QByteArray &aPlain, TRecords &aRecords, qint64 aMaxCost = MaxFrameLength);
// What a block's records cost to hold, counted as parseRecords counts it.
inline qint64 recordCost(qint64 aPayloadBytes)
{
    return RecordHeaderBytes + RecordOverheadBytes + aPayloadBytes;
}

enum class TBlockError { None, Crypto, Compression, BadBlock };
// One received block to its records: decryption under aKeyHandle (0: none),
// decompression within MaxFrameLength, then parseRecords within aMaxCost.
// aBlock is used up.
TBlockError decodeBlock(QByteArray &aBlock, unsigned int aKeyHandle, bool aUseZstd, TRecords &aRecords,
                        qint64 aMaxCost = MaxFrameLength);

enum class TStreamEnd { NeedMore, TooLong, Crypto, Compression, BadBlock };
// Takes the whole frames at the front of aStream from aOffset on: hands each
// block's records to aTake, skips keep-alives and moves aOffset past every
// frame taken. Returns why it stopped: NeedMore (what is left is not a whole
// frame) or the fault that ends the stream (aOffset then at that frame).
TStreamEnd decodeStream(const QByteArray &aStream, qint64 &aOffset, unsigned int aKeyHandle, bool aUseZstd,
                        const std::function<void(TRecords &)> &aTake);

// The sending side: one record as a block holds it, and a block compressed
// for the wire (empty on failure).
QByteArray recordBytes(int aCode, const QByteArray &aPayload);
QByteArray compressBlock(const QByteArray &aPlain, bool aUseZstd);

} // namespace kolvo::framed
