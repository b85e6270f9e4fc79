/*
 * Runs the input thread of one control session. appendInput runs on the caller's thread: it pads
 * each packet to whole records, queues it under fInputLocker and wakes the thread through
 * fInputSignal. Each pass of run moves the pending bytes out under the lock and walks them one
 * record at a time. The pixel-depth and codec records go straight to the capture, and mouse, key
 * and wheel records go to processInput. Every pass also deletes whatever waits in the two receive
 * queues, and a scope guard runs unInitContext however run ends.
 */
#include "screen/screen_event.h"

#include "screen/screen_capture.h"

#include <QMutexLocker>

#include <memory>

namespace {

// "pixel_format" 15 is carried as 16.
constexpr int32_t Depth15 = 15;
constexpr int32_t Depth16 = 16;

} // namespace

TScreenEvent::TScreenEvent(TVersion &version, std::shared_ptr<TScreenCapture> capture,
                           TMsgManager<TMyMessage> &dataQueue, TMsgManager<TMyMessage> &msgQueue)
    : fDataQueue(&dataQueue), fMsgQueue(&msgQueue), fScreenCapture(std::move(capture))
{
    fVersion.assign(version);
}

TScreenEvent::~TScreenEvent()
{
    stopAndWait();
}

void TScreenEvent::stopAndWait()
{
    requestInterruption();
    // Wakes only when no permit is waiting, so that repeated stops or packets do not pile up
    // permits for later passes.
    if (fInputSignal.available() == 0)
        fInputSignal.release();
    // The join is skipped on the thread itself, since a thread that waits for itself never
    // returns.
    if (QThread::currentThread() != this)
        wait();
}

bool TScreenEvent::appendInput(const QByteArray &bytes)
{
    // Rounds up to a multiple of RecordSize. If RecordSize were 20, a 45-byte packet would be
    // padded to 60 bytes and a 40-byte packet would stay at 40.
    const int padded = (bytes.size() + TMyInputEvent::RecordSize - 1) / TMyInputEvent::RecordSize
                       * TMyInputEvent::RecordSize;
    {
        QMutexLocker lock(&fInputLocker);
        // The limit applies only when something is already pending, so a single packet larger than
        // MaxPendingInput is still taken rather than refused on every try.
        if (!fInputData.isEmpty() && fInputData.size() + padded > MaxPendingInput)
            return false;
        fInputData.append(bytes);
        // Two packets taken in one pass must still start on record bounds.
        fInputData.append(QByteArray(padded - bytes.size(), '\0'));
    }
    if (fInputSignal.available() == 0)
        fInputSignal.release();
    return true;
}

int TScreenEvent::pendingInput()
{
    QMutexLocker lock(&fInputLocker);
    return fInputData.size();
}

void TScreenEvent::releaseCaptureSignal()
{
    if (fScreenCapture && fScreenCapture->fCaptureSignal.available() == 0)
        fScreenCapture->fCaptureSignal.release();
}

void TScreenEvent::run()
{
    struct LastCall
    {
        TScreenEvent *self;
        ~LastCall() { self->unInitContext(); }
    } last{this};
    initContext();
    // VPX permission is read once per run, so a later change in the capture does not reach codec
    // records handled by this thread.
    fVpxAllowed = fScreenCapture && fScreenCapture->fVpxAllowed.load();

    QByteArray local;
    while (!isInterruptionRequested() && fScreenCapture && fScreenCapture->isRunning()) {
        // The wait's result is ignored: a pass runs on a wake or after InputWaitMs, so the queues
        // are drained even when no input comes.
        fInputSignal.tryAcquire(1, InputWaitMs);
        if (isInterruptionRequested())
            break;
        {
            QMutexLocker lock(&fInputLocker);
            if (!fInputData.isEmpty()) {
                // The bytes are moved out under the lock and handled without it, so appendInput is
                // never held up by a slow processInput.
                local.append(fInputData);
                fInputData.clear();
            }
        }
        if (!local.isEmpty()) {
            handleRecords(local);
            local.clear();
        }
        drainQueues();
    }
}

void TScreenEvent::handleRecords(const QByteArray &records)
{
    for (int at = 0; at < records.size() && !isInterruptionRequested(); at += TMyInputEvent::RecordSize) {
        // The whole remaining length is passed. Because every packet was padded to whole records,
        // the record at each step is complete.
        TMyInputEvent event =
            TMyInputEvent::fromBytes(records.constData() + at, size_t(records.size() - at));
        switch (uint32_t(event.type)) {
        case TMyInputEvent::TypeMouse:
        case TMyInputEvent::TypeKey:
        case TMyInputEvent::TypeKeyAlt:
        case TMyInputEvent::TypeWheel:
            processInput(event);
            break;
        case TMyInputEvent::TypePixelDepth:
            fScreenCapture->setPixelDepth(uint8_t(event.flags == Depth15 ? Depth16 : event.flags));
            break;
        case TMyInputEvent::TypeCodec: {
            const uint32_t codec = uint32_t(event.flags);
            // Any other value would end the capture: the record is dropped.
            if (codec != TXmlRspConfigMsg::CodecBitmap && codec != TXmlRspConfigMsg::CodecVpx)
                break;
            // A VPX request falls back to bitmap when VPX was not allowed at the start of run. The
            // record's a field goes with the codec.
            const bool vpx = codec == TXmlRspConfigMsg::CodecVpx && fVpxAllowed;
            fScreenCapture->setCodec(vpx ? TXmlRspConfigMsg::CodecVpx : TXmlRspConfigMsg::CodecBitmap,
                                     uint32_t(event.a));
            fScreenCapture->notifyUpdateRspConfig();
            break;
        }
        default:
            break;
        }
    }
}

void TScreenEvent::drainQueues()
{
    // Each message taken from a queue is deleted unread, so these queues only ever shrink here.
    while (TMyMessage *msg = fDataQueue->receiveMessageGet())
        delete msg;
    while (TMyMessage *msg = fMsgQueue->receiveMessageGet())
        delete msg;
}
