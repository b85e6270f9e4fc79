#pragma once
// Integer rectangles and sizes of the screen side. Right and bottom edges are
// exclusive throughout, unlike Qt's QRect corners.

#include <QRect>
#include <QSize>

#include <cstdint>

struct TRect
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    TRect() = default;
    TRect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}
    TRect(const TRect &) = default;
    TRect &operator=(const TRect &) = default;

    bool isEmpty() const { return right <= left || bottom <= top; }
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }

    // Keeps the overlap; an empty overlap becomes (0, 0, 0, 0) so that every
    // empty result compares equal.
    void intersectWith(const TRect &other);

    bool operator==(const TRect &o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const TRect &o) const { return !(*this == o); }
};

struct TSize
{
    int32_t width = 0;
    int32_t height = 0;

    TSize() = default;
    TSize(int32_t w, int32_t h) : width(w), height(h) {}

    bool operator==(const TSize &o) const { return width == o.width && height == o.height; }
    bool operator!=(const TSize &o) const { return !(*this == o); }
};

class TGeometryQtHelper
{
public:
    TGeometryQtHelper() = delete;
    // Qt's corners are inclusive; ours end one past them.
    static TRect qRectToRect(const QRect &r);
    static TSize qSizeToSize(const QSize &s);
};
