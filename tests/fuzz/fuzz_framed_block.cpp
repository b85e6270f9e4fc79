// The framed record stream's receiving side without a socket: the first
// byte chooses zstd (bit 0) and a key (bit 1), then frames follow as on the
// wire (big-endian int64 length, block). Every block that is taken in holds
// records whose cost stays within the frame bound, and a stop leaves the
// offset at a frame boundary inside the input.

#include "common/framed_block.h"
#include "common/my_encryption.h"
#include "fuzz_support.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kolvo::framed;
    if (size < 1)
        return 0;
    const bool zstd = data[0] & 1;
    const quint32 key = (data[0] & 2) ? kolvo::fuzz::fixedKeyHandle<0x3C>() : 0;
    const QByteArray in = kolvo::fuzz::bytes(data + 1, size - 1);
    qint64 offset = 0;
    decodeStream(in, offset, key, zstd, [](TRecords &records) {
        qint64 cost = 0;
        for (const auto &r : records)
            cost += RecordHeaderBytes + RecordOverheadBytes + r.second.size();
        kolvo::fuzz::require(cost <= MaxFrameLength);
    });
    kolvo::fuzz::require(offset >= 0 && offset <= in.size());
    return 0;
}
