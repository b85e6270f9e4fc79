#pragma once
// Regions of pixels as unions of 16-bit boxes in the y-x banded form of the
// X sample server's region code: boxes sorted by top then left, boxes of one
// band sharing top and bottom, bands never overlapping, touching bands with
// the same spans merged. Union and intersection sweep both band lists at once.
//
// The plain functions keep their classic names and return false only when
// memory ran out; the region they were writing is then "broken" (no boxes).

#include "common/geometry.h"

#include <cstdint>

struct TRegionBox
{
    int16_t x1;
    int16_t y1;
    int16_t x2; // exclusive
    int16_t y2; // exclusive
};

// Header of a box list; `size` boxes follow it in the same allocation.
struct TRegionData
{
    int64_t size;     // capacity in boxes (0 for the shared static lists)
    int64_t numRects; // boxes in use
};

class TRegion;

extern "C" {
// Shared, never freed: the empty region's list and the list of a region whose
// last operation ran out of memory. Both hold no boxes.
extern TRegionData miEmptyData;
extern TRegionData miBrokenData;
extern const TRegionBox miEmptyBox;

bool miRegionInit(TRegion *region, const TRegionBox *box, int64_t size);
bool miRegionUninit(TRegion *region);
bool miRectAlloc(TRegion *region, int64_t n);
bool miRegionCopy(TRegion *dst, const TRegion *src);
bool miSetExtents(TRegion *region);
bool miUnion(TRegion *result, const TRegion *a, const TRegion *b);
bool miIntersect(TRegion *result, const TRegion *a, const TRegion *b);
}

class TRegion
{
public:
    // The lowest and highest coordinate a box can hold; rectangle edges are
    // clamped into this range when they enter a region.
    static constexpr int32_t kMinCoord = INT16_MIN;
    static constexpr int32_t kMaxCoord = INT16_MAX;

    TRegion();
    explicit TRegion(const TRect &rect);
    TRegion(const TRegion &other);
    TRegion(TRegion &&other) noexcept;
    TRegion &operator=(const TRegion &other);
    TRegion &operator=(TRegion &&other) noexcept;
    ~TRegion();

    // Unites the region with the rectangle; an empty rectangle changes nothing.
    void addRect(const TRect &rect);
    // Keeps the part inside the rectangle; an empty rectangle empties the region.
    void intersectWith(const TRect &rect);

    // Walks the boxes in band order. The region must not change meanwhile.
    class Iterator
    {
    public:
        explicit Iterator(const TRegion &region);
        bool isAtEnd() const { return fIndex >= fCount; }
        void advance() { ++fIndex; }
        const TRegionBox &box() const { return fBoxes[fIndex]; }
        TRect rect() const
        {
            const TRegionBox &b = box();
            return TRect(b.x1, b.y1, b.x2, b.y2);
        }

        const TRegionBox *fBoxes;
        int64_t fCount;
        int64_t fIndex;
    };

    TRegionBox fExtents;
    TRegionData *fData; // null: the region is the single box fExtents
};
