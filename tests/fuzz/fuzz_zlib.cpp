// zlib blocks with the caller's bound: the first two bytes choose the bound,
// the rest is the block. Decompressed output never passes the bound, and
// what is compressed here decompresses to itself.

#include "common/compression.h"
#include "fuzz_support.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t bound = (std::size_t(data[0]) << 8 | data[1]) * 64;
    const QByteArray in = kolvo::fuzz::bytes(data + 2, size - 2);
    QByteArray out;
    if (TMyZLibCompressor::gzipDecompress(in, out, bound))
        kolvo::fuzz::require(!out.isEmpty() && std::size_t(out.size()) <= bound);

    QByteArray packed;
    kolvo::fuzz::require(TMyZLibCompressor::gzipCompress(in, packed, -1));
    if (!in.isEmpty()) {
        QByteArray back;
        kolvo::fuzz::require(TMyZLibCompressor::gzipDecompress(packed, back, std::size_t(in.size())));
        kolvo::fuzz::require(back == in);
    }
    return 0;
}
