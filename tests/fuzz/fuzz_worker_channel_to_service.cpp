// What the service reads from a worker: the packets of a screen channel
// (frames relayed to a Viewer of a new or an old build, messages into the
// bounded worker queue, new screen settings taken from them) or the answer
// to a screen-size request. The first byte picks: bit 0 an old Viewer build
// (frames in chunks of whole records), bit 1 the screen-size answer. A
// length out of bounds drops the worker before anything is read.

#include "buffer_socket.h"
#include "common/io_synchronizer.h"
#include "common/my_message.h"
#include "common/version_class.h"
#include "fuzz_support.h"
#include "screen/screen_relay.h"
#include "screen/xml_rsp_config_msg.h"

KOLVO_FUZZ_APPLICATION

namespace {

void screenPackets(TMySocketBase &worker, bool oldViewer)
{
    TVersion viewer;
    viewer.fVersion = oldViewer ? TScreenWire::LastChunkedViewerBuild : TScreenWire::LastChunkedViewerBuild + 1;
    kolvo::fuzz::TBufferSocket viewerSocket{QByteArray()};
    TIOSynchronizer synchronizer;
    TScreenMsgManager workerQueue;
    TScreenMsgManager viewerQueue;
    TScreenOutputThread output(viewer, viewerSocket, QStringLiteral("{fuzz-session}"), synchronizer, workerQueue,
                               viewerQueue, 1, false, true);
    output.fKeyHandle = kolvo::fuzz::fixedKeyHandle<0x33>();
    int code = 0;
    while (worker.readInt32(code, TByteOrder::Big)) {
        if (code != TWorkerWire::ScreenFrame && code != TWorkerWire::ScreenData &&
            code != TWorkerWire::ScreenMessage)
            continue;
        QByteArray bytes;
        const TScreenOutputThread::TWorkerBlock got = TScreenOutputThread::readWorkerBlock(worker, code, bytes);
        if (got == TScreenOutputThread::TWorkerBlock::Lost)
            break;
        if (got == TScreenOutputThread::TWorkerBlock::Empty)
            continue;
        kolvo::fuzz::require(bytes.size() >= 1 && bytes.size() <= (code == TWorkerWire::ScreenFrame
                                                                        ? TWorkerWire::MaxFrameBytes
                                                                        : TWorkerWire::MaxMessageBytes));
        if (code == TWorkerWire::ScreenFrame) {
            kolvo::fuzz::require(output.sendFrameData(bytes));
        } else if (code == TWorkerWire::ScreenMessage) {
            auto *msg = new TMyMessage;
            msg->unSerialize(bytes);
            workerQueue.receiveMessageAdd(msg);
        }
    }
    // The channel takes new screen settings from the worker's messages.
    while (workerQueue.receiveCount() > 0) {
        std::unique_ptr<TMyMessage> msg(workerQueue.receiveMessageGet());
        if (msg && msg->code == TWorkerWire::MsgScreenSettings)
            output.setRspConfig(msg->data);
    }
    kolvo::fuzz::require(output.fRspConfig.codec_type == TXmlRspConfigMsg::CodecBitmap ||
                         output.fRspConfig.codec_type == TXmlRspConfigMsg::CodecVpx);
}

void screenSizeAnswer(TMySocketBase &worker)
{
    QByteArray bytes;
    if (!TScreenOutputThread::readTermSessionAnswer(worker, bytes))
        return;
    kolvo::fuzz::require(bytes.size() >= 1 && bytes.size() <= TWorkerWire::MaxTermSessionInfoBytes);
    TXmlRspConfigMsg answer;
    answer.unSerialize(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    kolvo::fuzz::TBufferSocket worker(kolvo::fuzz::bytes(data + 1, size - 1));
    if (data[0] & 2)
        screenSizeAnswer(worker);
    else
        screenPackets(worker, data[0] & 1);
    return 0;
}
