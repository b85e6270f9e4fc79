// XML records as peers send them: a message record and a version record.

#include "common/my_message.h"
#include "common/version_class.h"
#include "fuzz_support.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in = kolvo::fuzz::bytes(data, size);
    TMyMessage message;
    kolvo::fuzz::require(message.unSerialize(in));
    // Whatever was read writes out and reads back to the same text.
    QByteArray out;
    kolvo::fuzz::require(message.serialize(out));
    TMyMessage again;
    again.unSerialize(out);
    QByteArray outAgain;
    again.serialize(outAgain);
    kolvo::fuzz::require(outAgain == out);

    TVersion version;
    version.unSerialize(in);
    return 0;
}
