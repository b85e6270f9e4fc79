#include "screen/screen_capture.h"

#include "screen/screen_frame.h"
#include "screen/vpx_encoder.h"

#include <QMutexLocker>

TScreenCapture::TScreenCapture()
    : fScreenFrame(std::make_unique<TScreenFrame>(TSize(InitialFrameSide, InitialFrameSide), FrameBpp))
    , fEncoder(std::make_unique<TVpxEncoder>(false))
{
}

TScreenCapture::~TScreenCapture()
{
    stopCapture();
}

void TScreenCapture::stopCapture()
{
    requestInterruption();
    // Every wait of the loop ends at a permit or at its slice.
    signalOnce(fCaptureSignal);
    signalOnce(fFrameConsumed);
    if (QThread::currentThread() != this)
        wait();
}

QByteArray TScreenCapture::takeOutput()
{
    QByteArray frame;
    {
        QMutexLocker lock(&fOutputLocker);
        frame.swap(fOutput);
    }
    if (!frame.isEmpty())
        signalOnce(fFrameConsumed);
    return frame;
}

void TScreenCapture::signalOnce(QSemaphore &semaphore)
{
    if (semaphore.available() == 0)
        semaphore.release();
}

void TScreenCapture::setPixelDepth(uint8_t depth)
{
    QMutexLocker lock(fRspConfig.fMutex);
    fRspConfig.pixel_format = depth;
}

void TScreenCapture::setCodec(uint32_t codecType, uint32_t quality)
{
    QMutexLocker lock(fRspConfig.fMutex);
    fRspConfig.codec_type = TXmlRspConfigMsg::sanitizedCodecType(codecType);
    fRspConfig.codec_quality = quality;
}

TScreenCapture::Settings TScreenCapture::settings()
{
    QMutexLocker lock(fRspConfig.fMutex);
    Settings s;
    s.pixelFormat = fRspConfig.pixel_format;
    s.codecType = fRspConfig.codec_type;
    s.codecQuality = fRspConfig.codec_quality;
    return s;
}

void TScreenCapture::loadRspConfig(const QByteArray &bytes)
{
    fRspConfig.readFromPeer(bytes);
}

QByteArray TScreenCapture::takeChangedRspConfig(bool &changed)
{
    QMutexLocker lock(fRspConfig.fMutex);
    changed = fConfigChanged.exchange(false);
    QByteArray bytes;
    if (changed)
        fRspConfig.serialize(bytes);
    return bytes;
}
