// The settings file as the service reads it: the bounded parse that decides
// whether the file is readable (a character XML cannot carry reads as
// U+FFFD), then the whole settings record. Whatever was read writes out as
// a text that every reader takes, and reads back to the same text.

#include "common/my_xml_base.h"
#include "fuzz_support.h"
#include "host/records/host_opt.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in = kolvo::fuzz::bytes(data, size);
    QDomDocument probe;
    const bool readable = TMyXmlBase::parseBounded(in, probe, TMyXmlBase::TNonXmlChars::Replace);
    THostOpt opt(QStringLiteral("/nonexistent/host_settings.xml"));
    kolvo::fuzz::require(opt.unSerializeText(in, TMyXmlBase::TNonXmlChars::Replace) == readable);
    QByteArray out;
    kolvo::fuzz::require(opt.serialize(out));
    THostOpt again(QStringLiteral("/nonexistent/host_settings.xml"));
    kolvo::fuzz::require(again.unSerializeText(out, TMyXmlBase::TNonXmlChars::Refuse));
    QByteArray outAgain;
    kolvo::fuzz::require(again.serialize(outAgain));
    kolvo::fuzz::require(outAgain == out);
    return 0;
}
