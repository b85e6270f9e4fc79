/*
 * Implements union and intersection of banded box lists, and the TRegion class that wraps them. A
 * region takes one of three forms: a single box held in fExtents with fData null, one of the two
 * shared static lists (empty or broken), or an owned malloc'd list whose header is immediately
 * followed by its boxes. miUnion and miIntersect handle trivial cases directly. Otherwise they run
 * miRegionOp, which walks both inputs band by band, lets a per-band function emit boxes, and
 * merges each new band into the one above where it can. Any allocation failure ends in
 * breakRegion, which gives the written region the broken list; TRegion's methods ignore the
 * returned flags.
 */
#include "common/region.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
// The two lists differ only by address: both have size and numRects zero, so isNil is true for
// either and isBroken tells them apart.
TRegionData miEmptyData = {0, 0};
TRegionData miBrokenData = {0, 0};
const TRegionBox miEmptyBox = {0, 0, 0, 0};
}

namespace {

// Lists grow by doubling up to this many boxes, then by kGrowStep at a time.
constexpr int64_t kDoublingLimit = 500;
constexpr int64_t kGrowStep = 250;
// A finished list with more spare room than this (and over half empty) shrinks.
constexpr int64_t kShrinkAbove = 50;
// No list ever needs more boxes than a 65536 x 65536 plane can hold apart;
// the cap keeps every byte count far inside size_t.
constexpr int64_t kMaxBoxes = int64_t(1) << 40;

using BandOp = bool (*)(TRegion *, const TRegionBox *, const TRegionBox *, const TRegionBox *,
                        const TRegionBox *, int16_t, int16_t);

// Static lists belong to no region, so every free or rewrite of a list checks this first.
bool isStatic(const TRegionData *d)
{
    return d == &miEmptyData || d == &miBrokenData;
}

bool isOwned(const TRegionData *d)
{
    return d && !isStatic(d);
}

// The boxes begin right after the header in the same allocation, so d + 1 is the first box.
TRegionBox *boxes(TRegionData *d)
{
    return reinterpret_cast<TRegionBox *>(d + 1);
}

// A single-box region serves its own fExtents as a one-entry list (numRectsOf gives 1), so the
// sweep and the iterator treat every form alike.
const TRegionBox *boxesOf(const TRegion *r)
{
    return r->fData ? reinterpret_cast<const TRegionBox *>(r->fData + 1) : &r->fExtents;
}

int64_t numRectsOf(const TRegion *r)
{
    return r->fData ? r->fData->numRects : 1;
}

// True for both static lists and for an owned list with no boxes; a single-box region is never
// nil.
bool isNil(const TRegion *r)
{
    return r->fData && r->fData->numRects == 0;
}

bool isBroken(const TRegion *r)
{
    return r->fData == &miBrokenData;
}

// The count is checked against kMaxBoxes before the multiplication, so the byte count cannot
// overflow; null on a bad count or when malloc fails.
TRegionData *allocData(int64_t n)
{
    if (n < 0 || n > kMaxBoxes)
        return nullptr;
    auto *d = static_cast<TRegionData *>(std::malloc(sizeof(TRegionData) + size_t(n) * sizeof(TRegionBox)));
    if (d) {
        d->size = n;
        d->numRects = 0;
    }
    return d;
}

// Leaves fData null, which reads as "single box fExtents", so every caller sets fData or fExtents
// afterwards.
void freeData(TRegion *r)
{
    if (isOwned(r->fData))
        std::free(r->fData);
    r->fData = nullptr;
}

// Returns false so that failure paths read "return breakRegion(r)".
bool breakRegion(TRegion *r)
{
    freeData(r);
    r->fExtents = miEmptyBox;
    r->fData = &miBrokenData;
    return false;
}

// a contains b (both as boxes).
bool subsumes(const TRegionBox &a, const TRegionBox &b)
{
    return a.x1 <= b.x1 && a.x2 >= b.x2 && a.y1 <= b.y1 && a.y2 >= b.y2;
}

// Strict comparisons: because edges are exclusive, boxes that only share an edge (one's x2 equal
// to the other's x1) do not overlap.
bool extentsOverlap(const TRegionBox &a, const TRegionBox &b)
{
    return a.x2 > b.x1 && a.x1 < b.x2 && a.y2 > b.y1 && a.y1 < b.y2;
}

// Room for one more box at the end of the result list.
bool ensureRoom(TRegion *r, int64_t n)
{
    // A null fData takes miRectAlloc's first case, which first turns the single box fExtents into
    // entry 0 of a new list.
    if (!r->fData || r->fData->numRects + n > r->fData->size)
        return miRectAlloc(r, n);
    return true;
}

bool appendBox(TRegion *r, int16_t x1, int16_t y1, int16_t x2, int16_t y2)
{
    if (!ensureRoom(r, 1))
        return false;
    // The reference is taken only after ensureRoom, because a realloc may have moved the list.
    TRegionBox &b = boxes(r->fData)[r->fData->numRects++];
    b = {x1, y1, x2, y2};
    return true;
}

// Merges the band that starts at curStart into the band above it (starting at
// prevStart) when the two touch and have identical spans. Returns the start of
// the band that later bands must be compared with.
int64_t coalesce(TRegion *r, int64_t prevStart, int64_t curStart)
{
    // Two bands can only match if they have the same count and the current band is the last in the
    // list. Example: a band of 2 at 0, a band at 2, numRects 4; rows 0-5 and 5-9 with equal spans
    // make the first band's y2 equal to 9, numRects drops to 2, and 0 is returned, so the next
    // band is compared with the merged one.
    int64_t count = curStart - prevStart;
    if (count == 0 || count != r->fData->numRects - curStart)
        return curStart;
    TRegionBox *prev = boxes(r->fData) + prevStart;
    TRegionBox *cur = boxes(r->fData) + curStart;
    if (prev->y2 != cur->y1)
        return curStart;
    const int16_t y2 = cur->y2;
    for (int64_t i = 0; i < count; ++i) {
        if (prev[i].x1 != cur[i].x1 || prev[i].x2 != cur[i].x2)
            return curStart;
    }
    for (int64_t i = 0; i < count; ++i)
        prev[i].y2 = y2;
    r->fData->numRects -= count;
    return prevStart;
}

void coalesceStep(TRegion *r, int64_t &prevBand, int64_t curBand)
{
    // Bands of different counts cannot merge, and the new band becomes the one that later bands
    // are compared with.
    if (curBand - prevBand == r->fData->numRects - curBand)
        prevBand = coalesce(r, prevBand, curBand);
    else
        prevBand = curBand;
}

// Copies the boxes [from, to) with their rows replaced by [y1, y2).
bool appendBand(TRegion *r, const TRegionBox *from, const TRegionBox *to, int16_t y1, int16_t y2)
{
    const int64_t n = to - from;
    if (n <= 0)
        return true;
    if (!ensureRoom(r, n))
        return false;
    TRegionBox *dst = boxes(r->fData) + r->fData->numRects;
    for (int64_t i = 0; i < n; ++i)
        dst[i] = {from[i].x1, y1, from[i].x2, y2};
    r->fData->numRects += n;
    return true;
}

// b must not be end; the result is the first box whose top differs from b's, because boxes of one
// band share y1.
const TRegionBox *bandEnd(const TRegionBox *b, const TRegionBox *end)
{
    const int16_t y1 = b->y1;
    const TRegionBox *e = b + 1;
    while (e != end && e->y1 == y1)
        ++e;
    return e;
}

bool unionBand(TRegion *r, const TRegionBox *r1, const TRegionBox *r1End, const TRegionBox *r2,
               const TRegionBox *r2End, int16_t y1, int16_t y2)
{
    // The run starts with the leftmost first box. Example: r1 band [0,4) [10,12) and r2 band
    // [3,6). The run is [0,4); r2's box extends it to [0,6); [10,12) starts past 6, so [0,6) is
    // emitted; the final append emits [10,12).
    int16_t x1;
    int16_t x2;
    if (r1->x1 < r2->x1) {
        x1 = r1->x1;
        x2 = r1->x2;
        ++r1;
    } else {
        x1 = r2->x1;
        x2 = r2->x2;
        ++r2;
    }
    // A box that starts at or before the run's end extends it; touching
    // boxes join into one run.
    auto merge = [&](const TRegionBox *&b) {
        if (b->x1 <= x2) {
            if (x2 < b->x2)
                x2 = b->x2;
        } else {
            if (!appendBox(r, x1, y1, x2, y2))
                return false;
            x1 = b->x1;
            x2 = b->x2;
        }
        ++b;
        return true;
    };
    while (r1 != r1End && r2 != r2End) {
        if (!(r1->x1 < r2->x1 ? merge(r1) : merge(r2)))
            return false;
    }
    while (r1 != r1End) {
        if (!merge(r1))
            return false;
    }
    while (r2 != r2End) {
        if (!merge(r2))
            return false;
    }
    return appendBox(r, x1, y1, x2, y2);
}

bool intersectBand(TRegion *r, const TRegionBox *r1, const TRegionBox *r1End, const TRegionBox *r2,
                   const TRegionBox *r2End, int16_t y1, int16_t y2)
{
    while (r1 != r1End && r2 != r2End) {
        // This is the overlap of the current pair. Whichever box ends at x2 is finished, and both
        // are when they end together. Example: [0,5) and [3,8) emit [3,5), and only r1 advances.
        const int16_t x1 = std::max(r1->x1, r2->x1);
        const int16_t x2 = std::min(r1->x2, r2->x2);
        if (x1 < x2 && !appendBox(r, x1, y1, x2, y2))
            return false;
        if (r1->x2 == x2)
            ++r1;
        if (r2->x2 == x2)
            ++r2;
    }
    return true;
}

// The band sweep shared by union and intersection. appendNon1/appendNon2 say
// whether rows of one input that the other input does not cover are kept.
bool miRegionOp(TRegion *result, const TRegion *reg1, const TRegion *reg2, BandOp op, bool appendNon1,
                bool appendNon2)
{
    // A broken input breaks the result and returns false.
    if (isBroken(reg1) || isBroken(reg2))
        return breakRegion(result);

    const TRegionBox *r1 = boxesOf(reg1);
    const int64_t n1 = numRectsOf(reg1);
    const TRegionBox *r1End = r1 + n1;
    const TRegionBox *r2 = boxesOf(reg2);
    const int64_t n2 = numRectsOf(reg2);
    const TRegionBox *r2End = r2 + n2;

    // The inputs' boxes must stay readable while the result is written: when
    // the result is an input, its list is set aside and freed at the end.
    TRegionData *oldData = nullptr;
    if ((result == reg1 || result == reg2) && isOwned(result->fData)) {
        oldData = result->fData;
        // The result now reads as empty, so the allocation below takes fresh memory instead of
        // reallocating the list still being read.
        result->fData = &miEmptyData;
    }

    // The first capacity is twice the larger input's box count; appends grow it further through
    // ensureRoom.
    const int64_t newSize = std::max(n1, n2) * 2;
    if (!result->fData)
        result->fData = &miEmptyData;
    else if (isOwned(result->fData))
        result->fData->numRects = 0;
    // On failure miRectAlloc has already broken the result; only the list that was set aside
    // remains to be freed.
    if (newSize > result->fData->size && !miRectAlloc(result, newSize - result->fData->numRects)) {
        std::free(oldData);
        return false;
    }

    bool ok = true;
    // ybot is the bottom of the rows already handled; clipping each band's top to it keeps rows
    // from being emitted twice.
    int16_t ybot = std::min(r1->y1, r2->y1);
    int64_t prevBand = 0;
    do {
        const TRegionBox *r1BandEnd = bandEnd(r1, r1End);
        const TRegionBox *r2BandEnd = bandEnd(r2, r2End);
        const int16_t r1y1 = r1->y1;
        const int16_t r2y1 = r2->y1;
        int16_t ytop;
        // These are rows where only one input has boxes. Example: r1 rows 0-10 and r2 starting at
        // 4: for a union, r1's spans are copied for rows 0-4, then ytop becomes 4.
        if (r1y1 < r2y1) {
            if (appendNon1) {
                const int16_t top = std::max(r1y1, ybot);
                const int16_t bot = std::min(r1->y2, r2y1);
                if (top != bot) {
                    const int64_t curBand = result->fData->numRects;
                    if (!(ok = appendBand(result, r1, r1BandEnd, top, bot)))
                        break;
                    coalesceStep(result, prevBand, curBand);
                }
            }
            ytop = r2y1;
        } else if (r2y1 < r1y1) {
            if (appendNon2) {
                const int16_t top = std::max(r2y1, ybot);
                const int16_t bot = std::min(r2->y2, r1y1);
                if (top != bot) {
                    const int64_t curBand = result->fData->numRects;
                    if (!(ok = appendBand(result, r2, r2BandEnd, top, bot)))
                        break;
                    coalesceStep(result, prevBand, curBand);
                }
            }
            ytop = r1y1;
        } else {
            ytop = r1y1;
        }

        // Rows shared by both current bands run from ytop to the higher of their two bottoms.
        ybot = std::min(r1->y2, r2->y2);
        if (ybot > ytop) {
            const int64_t curBand = result->fData->numRects;
            if (!(ok = op(result, r1, r1BandEnd, r2, r2BandEnd, ytop, ybot)))
                break;
            coalesceStep(result, prevBand, curBand);
        }

        // A band whose bottom was reached is done. The other band stays: with r1 at rows 0-10 and
        // r2 at rows 4-6, the next pass handles r1 again from ybot 6.
        if (r1->y2 == ybot)
            r1 = r1BandEnd;
        if (r2->y2 == ybot)
            r2 = r2BandEnd;
    } while (r1 != r1End && r2 != r2End);

    // Whatever is left of one input lies below the other entirely.
    auto appendRest = [&](const TRegionBox *r, const TRegionBox *rEnd) {
        // Only the first leftover band can be partly handled, so its top is clipped to ybot and
        // only it may join the last result band; the bands after it are copied as they are.
        const TRegionBox *rBandEnd = bandEnd(r, rEnd);
        const int64_t curBand = result->fData->numRects;
        if (!appendBand(result, r, rBandEnd, std::max(r->y1, ybot), r->y2))
            return false;
        coalesceStep(result, prevBand, curBand);
        for (const TRegionBox *b = rBandEnd; b != rEnd; ++b) {
            if (!appendBox(result, b->x1, b->y1, b->x2, b->y2))
                return false;
        }
        return true;
    };
    // At most one input has boxes left, because the loop stops when either runs out.
    if (ok && r1 != r1End && appendNon1)
        ok = appendRest(r1, r1End);
    else if (ok && r2 != r2End && appendNon2)
        ok = appendRest(r2, r2End);

    std::free(oldData);
    if (!ok)
        return false; // the failed allocation already broke the result

    // A result with no boxes gets the shared empty list, and one box moves into fExtents with
    // fData null. A list larger than kShrinkAbove that is less than half used is trimmed (size 200
    // with 60 used becomes 60; size 40 with 5 used is kept). A failed realloc keeps the larger
    // list.
    const int64_t count = result->fData->numRects;
    if (count == 0) {
        freeData(result);
        result->fData = &miEmptyData;
    } else if (count == 1) {
        result->fExtents = boxes(result->fData)[0];
        freeData(result);
    } else if (result->fData->size > kShrinkAbove && count < result->fData->size / 2) {
        void *smaller = std::realloc(result->fData, sizeof(TRegionData) + size_t(count) * sizeof(TRegionBox));
        if (smaller) {
            result->fData = static_cast<TRegionData *>(smaller);
            result->fData->size = count;
        }
    }
    return true;
}

} // namespace

extern "C" {

// With a box, the region is that single box. Without one it is empty, with room for size boxes
// reserved when size exceeds 1. It is always true: a failed reservation falls back to the empty
// list.
bool miRegionInit(TRegion *region, const TRegionBox *box, int64_t size)
{
    if (box) {
        region->fExtents = *box;
        region->fData = nullptr;
        return true;
    }
    region->fExtents = miEmptyBox;
    region->fData = nullptr;
    if (size > 1)
        region->fData = allocData(size);
    if (!region->fData)
        region->fData = &miEmptyData;
    return true;
}

bool miRegionUninit(TRegion *region)
{
    freeData(region);
    region->fData = &miEmptyData;
    region->fExtents = miEmptyBox;
    return true;
}

// Three cases: a single box becomes a list of n + 1 holding it; a static list is replaced by a new
// list of n; an owned list is reallocated. Every failure breaks the region.
bool miRectAlloc(TRegion *region, int64_t n)
{
    if (!region->fData) {
        TRegionData *d = allocData(n + 1);
        if (!d)
            return breakRegion(region);
        d->numRects = 1;
        boxes(d)[0] = region->fExtents;
        region->fData = d;
        return true;
    }
    if (isStatic(region->fData)) {
        TRegionData *d = allocData(n);
        if (!d)
            return breakRegion(region);
        region->fData = d;
        return true;
    }
    const int64_t used = region->fData->numRects;
    // A request for 1 box doubles the list up to kDoublingLimit and then adds kGrowStep: 100 used
    // gives capacity 200, 600 used gives 850, 0 used gives 1. A larger request adds exactly n.
    int64_t grow = n;
    if (n == 1)
        grow = used <= kDoublingLimit ? used : kGrowStep;
    const int64_t capacity = used + std::max(grow, n);
    if (capacity > kMaxBoxes)
        return breakRegion(region);
    void *bigger = std::realloc(region->fData, sizeof(TRegionData) + size_t(capacity) * sizeof(TRegionBox));
    if (!bigger)
        return breakRegion(region);
    region->fData = static_cast<TRegionData *>(bigger);
    region->fData->size = capacity;
    return true;
}

bool miRegionCopy(TRegion *dst, const TRegion *src)
{
    if (dst == src)
        return true;
    dst->fExtents = src->fExtents;
    // Single boxes and the shared empty and broken lists are shared by
    // pointer; so is a list that holds no box (it reads as empty).
    if (!src->fData || isStatic(src->fData) || src->fData->numRects == 0) {
        freeData(dst);
        // An owned list with no boxes is not shared; dst gets the shared empty list instead.
        dst->fData = src->fData && !isStatic(src->fData) ? &miEmptyData : src->fData;
        return true;
    }
    const int64_t n = src->fData->numRects;
    // dst's own list is reused when it is owned and has room for n boxes.
    if (!isOwned(dst->fData) || dst->fData->size < n) {
        freeData(dst);
        dst->fData = allocData(n);
        if (!dst->fData)
            return breakRegion(dst);
    }
    dst->fData->numRects = n;
    std::memmove(boxes(dst->fData), reinterpret_cast<const TRegionBox *>(src->fData + 1),
                 size_t(n) * sizeof(TRegionBox));
    return true;
}

// A single box is already its own extents. An empty region gets zero width and height at its
// top-left corner. Otherwise y comes from the first and last boxes, since bands are sorted and do
// not overlap, while x needs every box.
bool miSetExtents(TRegion *region)
{
    if (!region->fData)
        return true;
    if (isStatic(region->fData) || region->fData->numRects == 0) {
        region->fExtents.x2 = region->fExtents.x1;
        region->fExtents.y2 = region->fExtents.y1;
        return true;
    }
    const TRegionBox *b = boxes(region->fData);
    const int64_t n = region->fData->numRects;
    TRegionBox e = {b[0].x1, b[0].y1, b[n - 1].x2, b[n - 1].y2};
    for (int64_t i = 0; i < n; ++i) {
        e.x1 = std::min(e.x1, b[i].x1);
        e.x2 = std::max(e.x2, b[i].x2);
    }
    region->fExtents = e;
    return true;
}

// Cases handled without the sweep: the same region twice, an empty input (a broken one breaks the
// result), and a single box that contains the whole other region.
bool miUnion(TRegion *result, const TRegion *a, const TRegion *b)
{
    if (a == b)
        return miRegionCopy(result, a);
    if (isNil(a)) {
        if (isBroken(a))
            return breakRegion(result);
        return miRegionCopy(result, b);
    }
    if (isNil(b)) {
        if (isBroken(b))
            return breakRegion(result);
        return miRegionCopy(result, a);
    }
    if (!a->fData && subsumes(a->fExtents, b->fExtents))
        return miRegionCopy(result, a);
    if (!b->fData && subsumes(b->fExtents, a->fExtents))
        return miRegionCopy(result, b);

    // Extents are taken before the sweep, because the result may be a or b and is overwritten by
    // it.
    const TRegionBox extents = {std::min(a->fExtents.x1, b->fExtents.x1), std::min(a->fExtents.y1, b->fExtents.y1),
                                std::max(a->fExtents.x2, b->fExtents.x2), std::max(a->fExtents.y2, b->fExtents.y2)};
    if (!miRegionOp(result, a, b, unionBand, true, true))
        return false;
    result->fExtents = extents;
    return true;
}

bool miIntersect(TRegion *result, const TRegion *a, const TRegion *b)
{
    // The result is empty and false when either input is broken; it is true otherwise.
    if (isNil(a) || isNil(b) || !extentsOverlap(a->fExtents, b->fExtents)) {
        const bool broken = isBroken(a) || isBroken(b);
        freeData(result);
        result->fExtents.x2 = result->fExtents.x1;
        result->fExtents.y2 = result->fExtents.y1;
        result->fData = broken ? &miBrokenData : &miEmptyData;
        return !broken;
    }
    // Two single boxes: their overlap is not empty, because it was checked above.
    if (!a->fData && !b->fData) {
        const TRegionBox overlap = {std::max(a->fExtents.x1, b->fExtents.x1), std::max(a->fExtents.y1, b->fExtents.y1),
                                    std::min(a->fExtents.x2, b->fExtents.x2), std::min(a->fExtents.y2, b->fExtents.y2)};
        freeData(result);
        result->fExtents = overlap;
        return true;
    }
    if (!a->fData && subsumes(a->fExtents, b->fExtents))
        return miRegionCopy(result, b);
    if (!b->fData && subsumes(b->fExtents, a->fExtents))
        return miRegionCopy(result, a);
    if (a == b)
        return miRegionCopy(result, a);
    if (!miRegionOp(result, a, b, intersectBand, false, false))
        return false;
    // Extents are recomputed from the boxes, because the intersection can be smaller than either
    // input's extents.
    return miSetExtents(result);
}

} // extern "C"

namespace {

int16_t clampCoord(int32_t v)
{
    return int16_t(std::clamp<int32_t>(v, TRegion::kMinCoord, TRegion::kMaxCoord));
}

// The rectangle as a box, clamped into the 16-bit plane; false when nothing
// of it is left.
bool toBox(const TRect &rect, TRegionBox &box)
{
    // Example: left -40000 clamps to -32768; a rectangle from 40000 to 50000 clamps to 32767 at
    // both ends and is rejected as empty.
    box = {clampCoord(rect.left), clampCoord(rect.top), clampCoord(rect.right), clampCoord(rect.bottom)};
    return box.x1 < box.x2 && box.y1 < box.y2;
}

} // namespace

TRegion::TRegion() : fExtents(miEmptyBox), fData(&miEmptyData) {}

TRegion::TRegion(const TRect &rect) : TRegion()
{
    TRegionBox box;
    if (toBox(rect, box))
        miRegionInit(this, &box, 0);
}

// A failed copy leaves this region broken, because the result of miRegionCopy is ignored.
TRegion::TRegion(const TRegion &other) : TRegion()
{
    miRegionCopy(this, &other);
}

// The source is left empty, so its destructor frees nothing.
TRegion::TRegion(TRegion &&other) noexcept : fExtents(other.fExtents), fData(other.fData)
{
    other.fExtents = miEmptyBox;
    other.fData = &miEmptyData;
}

TRegion &TRegion::operator=(const TRegion &other)
{
    if (this != &other)
        miRegionCopy(this, &other);
    return *this;
}

TRegion &TRegion::operator=(TRegion &&other) noexcept
{
    if (this != &other) {
        // Any list this region owns is freed before it takes over the source's list.
        freeData(this);
        fExtents = other.fExtents;
        fData = other.fData;
        other.fExtents = miEmptyBox;
        other.fData = &miEmptyData;
    }
    return *this;
}

TRegion::~TRegion()
{
    freeData(this);
}

void TRegion::addRect(const TRect &rect)
{
    TRegionBox box;
    if (!toBox(rect, box))
        return;
    // The rectangle becomes a temporary single-box region, so the general union applies; the
    // result is also an input, which miRegionOp handles by setting the list aside.
    TRegion single;
    miRegionInit(&single, &box, 0);
    miUnion(this, this, &single);
}

void TRegion::intersectWith(const TRect &rect)
{
    // For an empty rectangle, clip stays empty, so miIntersect empties this region.
    TRegion clip;
    clip.addRect(rect);
    miIntersect(this, this, &clip);
}

// For a single-box region fBoxes points at the region's own fExtents, so the region must outlive
// the iterator.
TRegion::Iterator::Iterator(const TRegion &region)
    : fBoxes(boxesOf(&region)), fCount(numRectsOf(&region)), fIndex(0)
{
}
