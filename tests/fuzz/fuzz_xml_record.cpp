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

    // No text read from a peer holds a character XML cannot carry.
    for (const QString *text : {&message.string_param, &message.string_param_2, &message.string_param_3})
        kolvo::fuzz::require(TMyXmlBase::withXmlCharsOnly(*text) == *text);

    TVersion version;
    version.unSerialize(in);
    for (const QString *text : {&version.fProduct, &version.fTextVersion, &version.fId, &version.fDeviceName,
                                &version.fUserData, &version.fSystemHash})
        kolvo::fuzz::require(TMyXmlBase::withXmlCharsOnly(*text) == *text);
    return 0;
}
