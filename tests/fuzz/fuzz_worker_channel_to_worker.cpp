// What the worker reads from the service on a worker channel: the kind
// word, then a screen channel's opening (its two records read as the worker
// reads them) or an input channel's packets, each message into the control
// session's bounded queue as the worker puts it there. Lengths out of bounds
// end the channel before anything is read; no packet carries more than its
// bound.

#include "buffer_socket.h"
#include "common/my_message.h"
#include "common/version_class.h"
#include "fuzz_support.h"
#include "screen/msg_manager.h"
#include "screen/worker_channel.h"
#include "screen/xml_rsp_config_msg.h"

using namespace TWorkerChannel;

KOLVO_FUZZ_APPLICATION

namespace {

void screenOpening(TMySocketBase &socket)
{
    TScreenOpening opening;
    if (!readScreenOpening(socket, opening))
        return;
    for (const QByteArray *record : {&opening.config, &opening.version})
        kolvo::fuzz::require(record->size() >= 1 && record->size() <= MaxOpeningRecordBytes);
    TVersion viewer;
    viewer.unSerialize(opening.version);
    TXmlRspConfigMsg config;
    config.readFromPeer(opening.config);
    kolvo::fuzz::require(config.codec_type == TXmlRspConfigMsg::CodecBitmap ||
                         config.codec_type == TXmlRspConfigMsg::CodecVpx);
}

void inputPackets(TMySocketBase &socket)
{
    int id = 0;
    if (!socket.readInt32(id, TByteOrder::Big))
        return;
    TMsgManager<TMyMessage> data;
    TMsgManager<TMyMessage> messages;
    int32_t code = 0;
    QByteArray bytes;
    TInputPacket kind = TInputPacket::Nothing;
    while (readInputPacket(socket, code, bytes, kind)) {
        if (kind == TInputPacket::Records) {
            kolvo::fuzz::require(bytes.size() >= 1 && bytes.size() <= MaxInputRecordBytes);
        } else if (kind == TInputPacket::Message) {
            kolvo::fuzz::require(bytes.size() >= 1 && bytes.size() <= MaxMessageBytes);
            kolvo::fuzz::require(code == InputData || code == InputMessage);
            auto *msg = new TMyMessage;
            msg->unSerialize(bytes);
            (code == InputData ? data : messages).receiveMessageAdd(msg);
        } else {
            kolvo::fuzz::require(bytes.isEmpty());
        }
    }
    kolvo::fuzz::require(data.receiveCount() <= TMsgManager<TMyMessage>::MaxQueuedMessages);
    kolvo::fuzz::require(messages.receiveCount() <= TMsgManager<TMyMessage>::MaxQueuedMessages);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kolvo::fuzz::TBufferSocket socket(kolvo::fuzz::bytes(data, size));
    int kind = 0;
    if (!socket.readInt32(kind, TByteOrder::Big))
        return 0;
    if (kind == KindScreen)
        screenOpening(socket);
    else if (kind == KindInput)
        inputPackets(socket);
    return 0;
}
