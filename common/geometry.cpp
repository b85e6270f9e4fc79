/*
 * Clips TRect rectangles and converts Qt's rectangle and size types into TRect and TSize; TRect's
 * right and bottom lie one past Qt's inclusive corner.
 */
#include "common/geometry.h"

#include <algorithm>
#include <cstdint>

void TRect::intersectWith(const TRect &other)
{
    left = std::max(left, other.left);
    top = std::max(top, other.top);
    right = std::min(right, other.right);
    bottom = std::min(bottom, other.bottom);
    // An empty intersection collapses to all zeros. Example: (0,0,10,10) clipped by (20,20,30,30)
    // first gives left 20 past right 10, which is then reset.
    if (isEmpty())
        left = top = right = bottom = 0;
}

TRect TGeometryQtHelper::qRectToRect(const QRect &r)
{
    // One past Qt's inclusive corner, kept inside int32 at the very top.
    auto past = [](int v) { return int32_t(std::min<int64_t>(int64_t(v) + 1, INT32_MAX)); };
    return TRect(r.left(), r.top(), past(r.right()), past(r.bottom()));
}

TSize TGeometryQtHelper::qSizeToSize(const QSize &s)
{
    return TSize(s.width(), s.height());
}
