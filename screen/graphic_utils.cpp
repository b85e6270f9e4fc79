#include "screen/graphic_utils.h"

#include "screen/screen_frame.h"

#include <cstring>

bool TGraphicUtils::fastCopyQImageRect(const QImage &source, QImage &dest, const QRect &sourceRect,
                                       const QPoint &destPoint)
{
    if (sourceRect.isEmpty())
        return true;
    if (!source.rect().contains(sourceRect))
        return false;
    if (!dest.rect().contains(QRect(destPoint, sourceRect.size())))
        return false;
    if (source.depth() != dest.depth() || source.depth() < 8)
        return false;
    const int bytesPerPixel = source.depth() / 8;
    const size_t rowBytes = size_t(sourceRect.width()) * size_t(bytesPerPixel);
    const qsizetype srcStride = source.bytesPerLine();
    const qsizetype dstStride = dest.bytesPerLine();
    const uchar *src = source.constBits() + qsizetype(sourceRect.top()) * srcStride
                       + qsizetype(sourceRect.left()) * bytesPerPixel;
    uchar *dst = dest.bits() + qsizetype(destPoint.y()) * dstStride + qsizetype(destPoint.x()) * bytesPerPixel;
    for (int row = 0; row < sourceRect.height(); ++row)
        std::memcpy(dst + qsizetype(row) * dstStride, src + qsizetype(row) * srcStride, rowBytes);
    return true;
}

QImage TGraphicUtils::createImageFromFrame(TScreenFrame &frame, QImage::Format format)
{
    const TSize size = frame.size();
    return QImage(frame.data(), size.width, size.height, frame.stride(), format);
}
