// The screen settings record as the service takes it from the Viewer and
// the worker from the service: whatever the text, the codec is one of ours,
// and what is read writes out, reads back and writes the same bytes again.

#include "fuzz_support.h"
#include "screen/xml_rsp_config_msg.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TXmlRspConfigMsg record;
    record.readFromPeer(kolvo::fuzz::bytes(data, size));
    kolvo::fuzz::require(record.codec_type == TXmlRspConfigMsg::CodecBitmap ||
                         record.codec_type == TXmlRspConfigMsg::CodecVpx);
    QByteArray out;
    kolvo::fuzz::require(record.serialize(out));
    // The worker reads what the service passes on.
    TXmlRspConfigMsg passed;
    passed.readFromPeer(out);
    QByteArray again;
    kolvo::fuzz::require(passed.serialize(again));
    kolvo::fuzz::require(again == out);
    return 0;
}
