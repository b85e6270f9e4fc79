#include "screen/screen_capture_mac.h"

#include "platform/platform_backend.h"
#include "screen/graphic_utils.h"
#include "screen/screen_frame.h"
#include "screen/screen_log.h"
#include "screen/video_qos.h"
#include "screen/vpx_encoder.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>

using kolvo::platform::DisplayStream;
using kolvo::platform::DisplaySurface;
using kolvo::platform::FrameStatus;

namespace {

constexpr int FirstCallPollMs = 50;

// "codec_quality" 1..3 fixes the level; anything else lets it adapt.
uint32_t fixedQuality(uint32_t codecQuality)
{
    return codecQuality >= 1 && codecQuality <= 3 ? codecQuality : TXmlRspConfigMsg::QualityAuto;
}

} // namespace

std::vector<int> TIdleBackoff::plan(bool dirty)
{
    const int u = dirty ? 0 : std::min(fRound + 1, LongWaitAfter);
    std::vector<int> waits;
    if (u >= ShortWaitAfter)
        waits.push_back(ShortWaitMs);
    if (u >= MediumWaitAfter)
        waits.push_back(LongerWaitMs);
    if (u >= LongWaitAfter)
        waits.push_back(LongerWaitMs);
    fRound = u;
    return waits;
}

TScreenCaptureMac::TScreenCaptureMac() = default;

TScreenCaptureMac::~TScreenCaptureMac()
{
    // The loop must be gone before the picture and region it uses.
    stopCapture();
}

void TScreenCaptureMac::initBmp()
{
    QMutexLocker lock(&fLocker);
    fScreenImage = QImage(int(fScreenWidth), int(fScreenHeight), QImage::Format_ARGB32_Premultiplied);
    // A new image holds whatever the allocator left there.
    fScreenImage.fill(Qt::black);
    fScreenFrame->initFrame(TSize(int32_t(fScreenWidth), int32_t(fScreenHeight)), FrameBpp);
}

QImage TScreenCaptureMac::screenImageCopy()
{
    QMutexLocker lock(&fLocker);
    return fScreenImage.copy();
}

void TScreenCaptureMac::frameCapturedHandler(FrameStatus status, const DisplaySurface *surface,
                                             const std::vector<QRect> &changed)
{
    if (status == FrameStatus::Stopped) {
        fStreamStopped = true;
        signalOnce(fCaptureSignal);
        return;
    }
    const bool first = fFirstFrame.exchange(false);
    if (!first && status != FrameStatus::Complete)
        return;
    if (changed.empty() && !first)
        return;
    if (!surface || !surface->data) {
        // The rectangles are lost: a new stream starts with the whole screen.
        qCDebug(lcScreen) << "Error IOSurfaceLock";
        fRestartStream = true;
        signalOnce(fCaptureSignal);
        return;
    }

    const QImage source(surface->data, surface->width, surface->height, surface->bytesPerRow,
                        QImage::Format_ARGB32_Premultiplied);
    const QRect surfaceRect = surface->rect();
    {
        QMutexLocker lock(&fLocker);
        const bool resized = fScreenImage.size() != surfaceRect.size();
        if (resized) {
            fScreenWidth = surfaceRect.width();
            fScreenHeight = surfaceRect.height();
            fScreenImage = QImage(surfaceRect.size(), QImage::Format_ARGB32_Premultiplied);
            fScreenImage.fill(Qt::black);
            fSizeChanged = true;
        }
        if (first || resized) {
            fDirtyRegion += surfaceRect;
            TGraphicUtils::fastCopyQImageRect(source, fScreenImage, surfaceRect, QPoint(0, 0));
        } else {
            for (const QRect &r : changed) {
                const QRect grown =
                    r.adjusted(-HandlerGrowth, -HandlerGrowth, HandlerGrowth, HandlerGrowth).intersected(surfaceRect);
                if (grown.isEmpty())
                    continue;
                fDirtyRegion += grown;
                TGraphicUtils::fastCopyQImageRect(source, fScreenImage, grown, grown.topLeft());
            }
        }
        // Set with the region, under the same lock: the loop clears both at
        // once, and a flag set before the region could be cleared alone.
        fDirty = true;
    }
    fFirstCallSeen = true;
    signalOnce(fCaptureSignal);
}

void TScreenCaptureMac::markWholeScreen()
{
    QMutexLocker lock(&fLocker);
    fDirtyRegion += fScreenImage.rect();
    fDirty = true;
}

QList<QRect> TScreenCaptureMac::takeChangedRects()
{
    QList<QRect> rects;
    if (!fDirty)
        return rects;
    const QRect screen = fScreenImage.rect();
    for (const QRect &r : fDirtyRegion) {
        const QRect grown = r.adjusted(-LoopGrowth, -LoopGrowth, LoopGrowth, LoopGrowth).intersected(screen);
        if (!grown.isEmpty())
            rects.append(grown);
    }
    fDirtyRegion = QRegion();
    fDirty = false;
    return rects;
}

bool TScreenCaptureMac::startStream(std::unique_ptr<DisplayStream> &stream)
{
    fStreamStopped = false;
    fFirstCallSeen = false;
    fFirstFrame = true;
    ++fStreamStarts;
    stream = kolvo::platform::createDisplayStream(
        [this](FrameStatus status, const DisplaySurface *surface, const std::vector<QRect> &changed) {
            frameCapturedHandler(status, surface, changed);
        });
    return stream && stream->start();
}

void TScreenCaptureMac::waitFirstCall()
{
    QElapsedTimer waited;
    waited.start();
    while (!fFirstCallSeen && !fStreamStopped && !fRestartStream && !isInterruptionRequested()
           && waited.elapsed() < FirstCallWaitMs)
        fCaptureSignal.tryAcquire(1, FirstCallPollMs);
}

bool TScreenCaptureMac::encodeRound(const QList<QRect> &rects, const Settings &settings, QByteArray &frame)
{
    if (settings.codecType == TXmlRspConfigMsg::CodecVpx)
        return writeVpxFrame(frame, fScreenImage, *fScreenFrame, nullptr, rects, 0);
    if (!writeLegacyFrame(frame, fScreenImage, nullptr, rects, TCommonUtils::intToPixelFormat(settings.pixelFormat))) {
        qCDebug(lcScreen) << "writeLegacyFrame error.";
        return false;
    }
    return true;
}

bool TScreenCaptureMac::handOver(const QByteArray &frame)
{
    {
        QMutexLocker lock(&fOutputLocker);
        fOutput.append(frame);
    }
    signalOnce(fFrameReady);
    while (!fFrameConsumed.tryAcquire(1, ConsumedWaitSliceMs)) {
        if (isInterruptionRequested())
            return false;
    }
    return !isInterruptionRequested();
}

void TScreenCaptureMac::run()
{
    TVideoQoS qos;
    const QRect bounds = kolvo::platform::mainDisplayBounds();
    if (bounds.isEmpty()) {
        finish(TCaptureEnd::DisplayFailed);
        return;
    }
    fScreenWidth = bounds.width();
    fScreenHeight = bounds.height();
    initBmp();
    fEncoder->requestKeyFrame();
    markWholeScreen();

    Settings opening = settings();
    if (opening.codecType == TXmlRspConfigMsg::CodecVpx && !fVpxAllowed) {
        setCodec(TXmlRspConfigMsg::CodecBitmap, opening.codecQuality);
        opening.codecType = TXmlRspConfigMsg::CodecBitmap;
    }
    uint32_t lastCodec = opening.codecType;
    uint32_t appliedQuality = fixedQuality(opening.codecQuality);
    int64_t appliedLevel = qos.qualityLevel();
    // A level the stream opens with counts from the first frame on.
    if (appliedQuality != TXmlRspConfigMsg::QualityAuto)
        fEncoder->setQuality(appliedQuality);

    std::unique_ptr<DisplayStream> stream;
    if (!startStream(stream)) {
        stream.reset();
        finish(TCaptureEnd::DisplayFailed);
        return;
    }
    waitFirstCall();

    TIdleBackoff backoff;
    TCaptureEnd end = TCaptureEnd::Stopped;
    while (!isInterruptionRequested()) {
        if (fStreamStopped) {
            end = TCaptureEnd::DisplayFailed;
            break;
        }
        if (fRestartStream.exchange(false)) {
            // Never under fLocker: stopping joins the thread that runs the handler.
            stream->stop();
            stream.reset();
            for (int slept = 0; slept < RestartPauseMs && !isInterruptionRequested(); slept += FirstCallPollMs)
                QThread::msleep(FirstCallPollMs);
            if (!startStream(stream)) {
                end = TCaptureEnd::DisplayFailed;
                break;
            }
            waitFirstCall();
            continue;
        }
        if (fSizeChanged.exchange(false)) {
            {
                QMutexLocker lock(&fLocker);
                fScreenFrame->initFrame(TSize(int32_t(fScreenWidth), int32_t(fScreenHeight)), FrameBpp);
            }
            fEncoder->requestKeyFrame();
            markWholeScreen();
        }

        for (int ms : backoff.plan(fDirty)) {
            if (fCaptureSignal.tryAcquire(1, ms)) {
                backoff.woke();
                break;
            }
        }
        if (isInterruptionRequested())
            break;

        Settings current = settings();
        if (current.codecType == TXmlRspConfigMsg::CodecVpx && !fVpxAllowed) {
            setCodec(TXmlRspConfigMsg::CodecBitmap, current.codecQuality);
            current.codecType = TXmlRspConfigMsg::CodecBitmap;
            // The picture stays: only the encoder's buffer starts over.
            {
                QMutexLocker lock(&fLocker);
                fScreenFrame->initFrame(TSize(int32_t(fScreenWidth), int32_t(fScreenHeight)), FrameBpp);
            }
            fEncoder->requestKeyFrame();
        }
        if (current.codecType != lastCodec) {
            // Bitmap rounds never filled the VP8 buffer, and the Viewer
            // paints a new codec from scratch.
            lastCodec = current.codecType;
            markWholeScreen();
            fEncoder->requestKeyFrame();
        }

        QByteArray frame;
        {
            QMutexLocker lock(&fLocker);
            const QList<QRect> rects = takeChangedRects();
            if (rects.isEmpty())
                continue;
            if (!encodeRound(rects, current, frame)) {
                end = TCaptureEnd::EncodeFailed;
                break;
            }
        }
        if (frame.isEmpty())
            continue;
        qos.startFrame();
        if (!handOver(frame))
            break;
        qos.endFrame();

        const uint32_t fixed = fixedQuality(settings().codecQuality);
        if (qos.qualityLevel() != appliedLevel || fixed != appliedQuality) {
            appliedLevel = qos.qualityLevel();
            appliedQuality = fixed;
            if (fVpxAllowed) {
                fEncoder->setQuality(fixed != TXmlRspConfigMsg::QualityAuto ? fixed : uint32_t(appliedLevel));
                fEncoder->requestKeyFrame();
            }
        }
    }
    if (stream)
        stream->stop();
    stream.reset();
    finish(end);
}
