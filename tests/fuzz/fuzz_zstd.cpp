// zstd blocks with the caller's bound, on Qt arrays and on byte vectors:
// output never passes the bound, and what is compressed here decompresses to
// itself.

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
    if (TZstdCompressionQt::decompressData(in, out, bound))
        kolvo::fuzz::require(std::size_t(out.size()) <= bound);
    std::vector<unsigned char> vin(in.begin(), in.end());
    std::vector<unsigned char> vout;
    if (TZstdCompression::decompressData(vin, vout, bound))
        kolvo::fuzz::require(vout.size() <= bound && QByteArray(reinterpret_cast<const char *>(vout.data()),
                                                                 int(vout.size())) == out);
    else
        kolvo::fuzz::require(vout.size() <= bound);

    const QByteArray packed = TZstdCompressionQt::compressData(in, 3);
    kolvo::fuzz::require(!packed.isEmpty());
    QByteArray back;
    kolvo::fuzz::require(TZstdCompressionQt::decompressData(packed, back, std::size_t(in.size())));
    kolvo::fuzz::require(back == in);
    return 0;
}
