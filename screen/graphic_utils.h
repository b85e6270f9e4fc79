#pragma once
// Pixel copies between the capture's pictures and the encoder's frame
// buffer. Static helpers only.

#include <QImage>
#include <QPoint>
#include <QRect>

class TScreenFrame;

class TGraphicUtils
{
public:
    TGraphicUtils() = delete;

    // Copies the source rectangle to dest at destPoint, one memory copy per
    // row. False when the rectangle is not inside the source, does not fit
    // at destPoint, or the depths differ; an empty rectangle copies nothing
    // and succeeds.
    static bool fastCopyQImageRect(const QImage &source, QImage &dest, const QRect &sourceRect,
                                   const QPoint &destPoint);

    // An image over the frame's buffer: shares it, never owns it.
    static QImage createImageFromFrame(TScreenFrame &frame, QImage::Format format);
};
