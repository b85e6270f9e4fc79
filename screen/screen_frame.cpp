#include "screen/screen_frame.h"

#include <QMutexLocker>

#include <algorithm>

TScreenFrame::TScreenFrame(const TSize &size, int bpp)
{
    initFrame(size, bpp);
}

TScreenFrame::~TScreenFrame() = default;

void TScreenFrame::initFrame(const TSize &size, int bpp)
{
    QMutexLocker lock(&fLocker);
    fSize = TSize(std::clamp(size.width, 0, kMaxSide), std::clamp(size.height, 0, kMaxSide));
    fBpp = std::clamp(bpp, 1, kMaxBpp);
    const size_t bytes = size_t(fBpp) * size_t(fSize.width + kSpare) * size_t(fSize.height + kSpare);
    // assign() zeroes the old bytes too, and keeps the capacity for a
    // re-initialisation to the same or a smaller size.
    fBuffer.assign(bytes, 0);
}
