// The UTF-16 string list: the bounded parse agrees with the unbounded one
// whenever it accepts, refuses only past its bound, and a list written out
// reads back the same.

#include "common/common_utils.h"
#include "fuzz_support.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const qint64 bound = qint64(data[0] << 8 | data[1]) * 16;
    const QByteArray block = kolvo::fuzz::bytes(data + 2, size - 2);
    const QList<QString> all = TCommonUtils::parseStringListUtf16(block);
    QList<QString> bounded;
    if (TCommonUtils::parseStringListUtf16(block, bound, bounded))
        kolvo::fuzz::require(bounded == all);
    else
        kolvo::fuzz::require(bounded.isEmpty() &&
                             block.size() + qint64(all.size()) * TCommonUtils::StringListEntryOverheadBytes > bound);

    const QByteArray written = TCommonUtils::saveTextAsStringListUtf16(all);
    kolvo::fuzz::require(TCommonUtils::parseStringListUtf16(written) == all);
    return 0;
}
