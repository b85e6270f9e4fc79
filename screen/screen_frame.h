#pragma once
// The pixel buffer the VP8 encoder reads: rows packed at bpp x width bytes,
// followed by spare room of 256 pixels in each dimension, so that converters
// that read a little past the picture stay inside the buffer.

#include "common/geometry.h"

#include <QRecursiveMutex>

#include <cstdint>
#include <vector>

class TScreenFrame
{
public:
    // Spare pixels beyond the picture, in width and in height.
    static constexpr int32_t kSpare = 256;
    // The largest side a frame takes; a region holds nothing beyond it.
    static constexpr int32_t kMaxSide = 32767;
    static constexpr int32_t kMaxBpp = 4;

    TScreenFrame(const TSize &size, int bpp);
    virtual ~TScreenFrame();
    TScreenFrame(const TScreenFrame &) = delete;
    TScreenFrame &operator=(const TScreenFrame &) = delete;

    // New size and depth; every byte becomes 0. Sides are kept within
    // 0..kMaxSide and the depth within 1..kMaxBpp.
    void initFrame(const TSize &size, int bpp);

    int stride() const { return fBpp * fSize.width; }
    int bpp() const { return fBpp; }
    TSize size() const { return fSize; }
    uint8_t *data() { return fBuffer.data(); }
    const uint8_t *data() const { return fBuffer.data(); }
    size_t byteSize() const { return fBuffer.size(); }
    QRecursiveMutex &locker() { return fLocker; }

    static uint8_t *dataAtPos(uint8_t *buffer, int x, int y, int stride, int bpp)
    {
        return buffer + ptrdiff_t(y) * stride + ptrdiff_t(x) * bpp;
    }
    static const uint8_t *dataAtPos(const uint8_t *buffer, int x, int y, int stride, int bpp)
    {
        return buffer + ptrdiff_t(y) * stride + ptrdiff_t(x) * bpp;
    }

private:
    std::vector<uint8_t> fBuffer;
    int32_t fBpp = 0;
    TSize fSize;
    QRecursiveMutex fLocker;
};
