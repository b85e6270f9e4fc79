/*
 * Decodes and builds the framed record stream. decodeStream walks whole frames from an offset and
 * passes each block to decodeBlock. decodeBlock decrypts the block, decompresses it within
 * MaxFrameLength and parses it with parseRecords; its errors map one-to-one onto TStreamEnd.
 * recordBytes and compressBlock form the sending side, and nothing here encrypts outgoing blocks.
 */
#include "common/framed_block.h"

#include "common/compression.h"
#include "common/my_encryption.h"

#include <QtEndian>

namespace kolvo::framed {

namespace {

bool decompressBlock(const QByteArray &packed, QByteArray &plain, bool useZstd)
{
    // Both decompressors get MaxFrameLength as their output bound, so a block never inflates past
    // the largest frame a peer may send.
    const auto bound = std::size_t(MaxFrameLength);
    if (useZstd)
        return TZstdCompressionQt::decompressData(packed, plain, bound);
    return TMyZLibCompressor::gzipDecompress(packed, plain, bound);
}

} // namespace

TFrameLength checkFrameLength(qint64 aLength)
{
    if (aLength < 1)
        return TFrameLength::KeepAlive;
    if (aLength > MaxFrameLength)
        return TFrameLength::TooLong;
    return TFrameLength::Block;
}

// Checks every record before any is handed out: a block that does not parse
// ends the stream rather than leaving a reader waiting for bytes that never come.
bool parseRecords(const QByteArray &aPlain, TRecords &aRecords, qint64 aMaxCost)
{
    aMaxCost = qMin(aMaxCost, MaxFrameLength);
    aRecords.clear();
    const char *p = aPlain.constData();
    qint64 left = aPlain.size();
    qint64 cost = 0;
    // First pass: lengths and cost only, so nothing is allocated for a block
    // that is refused.
    while (left > 0) {
        // A record header is an int32 code at offset 0 followed by an int64 length at offset 4.
        if (left < RecordHeaderBytes)
            return false;
        const qint64 length = qFromLittleEndian<qint64>(p + 4);
        // The length is compared with what is left rather than added to the position, so a huge
        // announced length cannot overflow.
        if (length < 0 || length > left - RecordHeaderBytes)
            return false;
        // Example: one record with a 10-byte payload takes 22 bytes of the block but costs
        // 12+64+10 = 86. Under the default bound, empty records are refused once their count times
        // 76 passes 104857600.
        cost += recordCost(length);
        if (cost > aMaxCost)
            return false;
        p += RecordHeaderBytes + length;
        left -= RecordHeaderBytes + length;
    }
    // The second pass trusts lengths the first pass checked, so int(length) always fits within the
    // block's size.
    p = aPlain.constData();
    left = aPlain.size();
    while (left > 0) {
        const int code = qFromLittleEndian<qint32>(p);
        const qint64 length = qFromLittleEndian<qint64>(p + 4);
        aRecords.append(qMakePair(code, QByteArray(p + RecordHeaderBytes, int(length))));
        p += RecordHeaderBytes + length;
        left -= RecordHeaderBytes + length;
    }
    return true;
}

TBlockError decodeBlock(QByteArray &aBlock, unsigned int aKeyHandle, bool aUseZstd, TRecords &aRecords,
                        qint64 aMaxCost)
{
    aRecords.clear();
    // A key handle of 0 means the block is not encrypted. Otherwise aBlock is decrypted in place,
    // because the next step reads it.
    if (aKeyHandle != 0 && !TMyEncryptionQt::decryptData(aKeyHandle, aBlock))
        return TBlockError::Crypto;
    QByteArray plain;
    const bool unpacked = decompressBlock(aBlock, plain, aUseZstd);
    // The compressed bytes are released before parsing, so both copies are not held at once.
    aBlock.clear();
    if (!unpacked)
        return TBlockError::Compression;
    return parseRecords(plain, aRecords, aMaxCost) ? TBlockError::None : TBlockError::BadBlock;
}

TStreamEnd decodeStream(const QByteArray &aStream, qint64 &aOffset, unsigned int aKeyHandle, bool aUseZstd,
                        const std::function<void(TRecords &)> &aTake)
{
    // An offset outside the stream takes nothing and reports NeedMore.
    if (aOffset < 0 || aOffset > aStream.size())
        return TStreamEnd::NeedMore;
    while (aStream.size() - aOffset >= FrameLengthBytes) {
        // The frame length is big-endian, unlike the little-endian record fields.
        const qint64 length = qFromBigEndian<qint64>(aStream.constData() + aOffset);
        const TFrameLength kind = checkFrameLength(length);
        if (kind == TFrameLength::KeepAlive) {
            aOffset += FrameLengthBytes;
            continue;
        }
        if (kind == TFrameLength::TooLong)
            return TStreamEnd::TooLong;
        // length is already at most MaxFrameLength, and subtracting from the size avoids overflow
        // when checking for a whole frame.
        if (length > aStream.size() - aOffset - FrameLengthBytes)
            return TStreamEnd::NeedMore;
        QByteArray block = aStream.mid(int(aOffset + FrameLengthBytes), int(length));
        TRecords records;
        // On any fault the function returns with aOffset still at this frame's length field.
        switch (decodeBlock(block, aKeyHandle, aUseZstd, records)) {
        case TBlockError::None:
            break;
        case TBlockError::Crypto:
            return TStreamEnd::Crypto;
        case TBlockError::Compression:
            return TStreamEnd::Compression;
        case TBlockError::BadBlock:
            return TStreamEnd::BadBlock;
        }
        // The offset moves past the frame before aTake runs.
        aOffset += FrameLengthBytes + length;
        aTake(records);
    }
    return TStreamEnd::NeedMore;
}

QByteArray recordBytes(int aCode, const QByteArray &aPayload)
{
    // Example: code 5 with a 3-byte payload gives 15 bytes, a 12-byte header followed by the
    // payload.
    QByteArray rec(RecordHeaderBytes, Qt::Uninitialized);
    qToLittleEndian<qint32>(aCode, rec.data());
    qToLittleEndian<qint64>(aPayload.size(), rec.data() + 4);
    rec.append(aPayload);
    return rec;
}

QByteArray compressBlock(const QByteArray &aPlain, bool aUseZstd)
{
    if (aUseZstd)
        return TZstdCompressionQt::compressData(aPlain, ZstdLevel);
    QByteArray out;
    // gzipCompress clears out and succeeds on empty input, so an empty aPlain also yields an empty
    // result here.
    if (!TMyZLibCompressor::gzipCompress(aPlain, out, ZlibLevel))
        return QByteArray();
    return out;
}

} // namespace kolvo::framed
