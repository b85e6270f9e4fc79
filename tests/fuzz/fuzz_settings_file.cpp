// The settings file as the service reads it: the bounded parse that decides
// whether the file is readable, then the whole settings record.

#include "common/my_xml_base.h"
#include "fuzz_support.h"
#include "host/records/host_opt.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in = kolvo::fuzz::bytes(data, size);
    QDomDocument probe;
    TMyXmlBase::parseBounded(in, probe);
    THostOpt opt(QStringLiteral("/nonexistent/host_settings.xml"));
    kolvo::fuzz::require(opt.unSerialize(in));
    QByteArray out;
    kolvo::fuzz::require(opt.serialize(out));
    return 0;
}
