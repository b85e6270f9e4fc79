// The region algebra against an independent implementation: pixman's 32-bit
// regions, fed the same random rectangles (fixed seeds, so a failure repeats).
// Both keep the canonical banded form, so the box lists must agree exactly.

#include "common/region.h"
#include "region_check.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Owns one pixman 32-bit region, initialised in the constructor and finalised in the destructor.
// Copying is deleted so that each region is finalised exactly once.
class Oracle
{
public:
    Oracle() { pixman_region32_init(&fRegion); }
    ~Oracle() { pixman_region32_fini(&fRegion); }
    Oracle(const Oracle &) = delete;
    Oracle &operator=(const Oracle &) = delete;

    void add(const TRect &r)
    {
        // Clamping first makes both implementations see the same rectangle. Empty results are
        // skipped because a negative width or height would wrap around when converted to unsigned.
        const TRect c = clamp(r);
        if (!c.isEmpty())
            pixman_region32_union_rect(&fRegion, &fRegion, c.left, c.top, unsigned(c.width()), unsigned(c.height()));
    }
    void intersect(const TRect &r)
    {
        const TRect c = clamp(r);
        // An empty clip empties the region, so fini plus init resets it instead of calling
        // intersect_rect with a zero or negative size.
        if (c.isEmpty()) {
            pixman_region32_fini(&fRegion);
            pixman_region32_init(&fRegion);
            return;
        }
        pixman_region32_intersect_rect(&fRegion, &fRegion, c.left, c.top, unsigned(c.width()), unsigned(c.height()));
    }
    // Both operations work in place, with this region serving as the first operand and as the
    // result.
    void unite(const Oracle &other) { pixman_region32_union(&fRegion, &fRegion, &other.fRegion); }
    void intersect(const Oracle &other) { pixman_region32_intersect(&fRegion, &fRegion, &other.fRegion); }

    std::vector<TRect> rects() const
    {
        int n = 0;
        // pixman_region32_rectangles takes a non-const pointer, so const is cast away; the
        // returned boxes are only read, and n receives their count.
        const pixman_box32_t *b = pixman_region32_rectangles(const_cast<pixman_region32_t *>(&fRegion), &n);
        std::vector<TRect> out;
        for (int i = 0; i < n; ++i)
            out.emplace_back(b[i].x1, b[i].y1, b[i].x2, b[i].y2);
        return out;
    }

private:
    // Regions keep 16-bit boxes; the oracle sees the same clamped rectangle.
    static TRect clamp(const TRect &r)
    {
        // Each edge is clamped on its own, so a rectangle lying wholly past one limit collapses to
        // zero width and is then skipped by add.
        auto c = [](int32_t v) { return std::clamp<int32_t>(v, TRegion::kMinCoord, TRegion::kMaxCoord); };
        return TRect(c(r.left), c(r.top), c(r.right), c(r.bottom));
    }

    pixman_region32_t fRegion;
};

// Random rectangles in one of a few shapes of plane: a crowded small square
// (lots of touching and overlapping), a grid-aligned one (many identical
// spans, so much coalescing), the whole 16-bit plane, and one reaching past it.
class RectSource
{
public:
    // A fixed mt19937 seed reproduces the same rectangle sequence, so a failing seed repeats.
    explicit RectSource(uint32_t seed) : fRng(seed) {}

    TRect next(int kind)
    {
        switch (kind) {
        case 0:
            // Kind 0 draws positions in [-20, 120] with sides up to 40, so boxes crowd together.
            return span(-20, 120, 40);
        case 1: {
            // Kind 1 draws on a small grid and scales by 8, so every edge is a multiple of 8; for
            // example, (2, 3, 5, 4) becomes (16, 24, 40, 32).
            TRect r = span(0, 20, 6);
            return TRect(r.left * 8, r.top * 8, r.right * 8, r.bottom * 8);
        }
        case 2:
            return span(TRegion::kMinCoord, TRegion::kMaxCoord, 20000);
        default:
            // Kind 3 reaches ±70000, past the 16-bit range, so clamping is exercised.
            return span(-70000, 70000, 60000);
        }
    }
    // Uniform in [0, n - 1]; pick(40) gives 0..39, so the count below ranges from 1 to 40.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(fRng); }

private:
    TRect span(int32_t lo, int32_t hi, int32_t maxSide)
    {
        std::uniform_int_distribution<int32_t> pos(lo, hi);
        std::uniform_int_distribution<int32_t> side(-2, maxSide); // sides <= 0 are empty rectangles
        const int32_t x = pos(fRng), y = pos(fRng);
        // Each axis draws its own side; a side from -2 to 0 makes the rectangle empty or upside
        // down.
        return TRect(x, y, x + side(fRng), y + side(fRng));
    }

    std::mt19937 fRng;
};

TEST(RegionOracle, UnionOfRandomRectangles)
{
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        RectSource src(seed);
        // The kind cycles through all four plane shapes as the seed advances.
        const int kind = int(seed % 4);
        const int count = 1 + src.pick(40);
        TRegion region;
        Oracle oracle;
        for (int i = 0; i < count; ++i) {
            const TRect r = src.next(kind);
            region.addRect(r);
            oracle.add(r);
        }
        ASSERT_TRUE(isWellFormed(region)) << "seed " << seed;
        // The vectors are compared element by element, so box order must match as well as
        // coverage.
        ASSERT_EQ(regionRects(region), oracle.rects()) << "seed " << seed;
    }
}

TEST(RegionOracle, MixedUnionAndIntersectionWithRectangles)
{
    for (uint32_t seed = 10001; seed <= 13000; ++seed) {
        RectSource src(seed);
        const int kind = int(seed % 4);
        const int steps = 1 + src.pick(30);
        TRegion region;
        Oracle oracle;
        for (int i = 0; i < steps; ++i) {
            TRect r = src.next(kind);
            // About one step in five is an intersection.
            if (src.pick(5) == 0) {
                // Clip with something large enough to keep part of the region.
                r = TRect(r.left - 30, r.top - 30, r.right + 60, r.bottom + 60);
                region.intersectWith(r);
                oracle.intersect(r);
            } else {
                region.addRect(r);
                oracle.add(r);
            }
            // Checking after every step reports the first step that goes wrong, not just the final
            // state.
            ASSERT_TRUE(isWellFormed(region)) << "seed " << seed << " step " << i;
            ASSERT_EQ(regionRects(region), oracle.rects()) << "seed " << seed << " step " << i;
        }
    }
}

TEST(RegionOracle, RegionWithRegionIncludingAliasedResults)
{
    for (uint32_t seed = 20001; seed <= 23000; ++seed) {
        RectSource src(seed);
        const int kind = int(seed % 4);
        TRegion a, b;
        Oracle oa, ob;
        for (int i = 1 + src.pick(25); i > 0; --i) {
            const TRect r = src.next(kind);
            a.addRect(r);
            oa.add(r);
        }
        for (int i = 1 + src.pick(25); i > 0; --i) {
            const TRect r = src.next(kind);
            b.addRect(r);
            ob.add(r);
        }

        // The expected results start from empty oracles: uni is the empty set united with oa and
        // then ob, and inter is a copy of oa intersected with ob.
        Oracle uni, inter;
        uni.unite(oa);
        uni.unite(ob);
        inter.unite(oa);
        inter.intersect(ob);

        TRegion u, x;
        // miUnion and miIntersect return true on success.
        ASSERT_TRUE(miUnion(&u, &a, &b));
        ASSERT_TRUE(miIntersect(&x, &a, &b));
        ASSERT_TRUE(isWellFormed(u)) << "seed " << seed;
        ASSERT_TRUE(isWellFormed(x)) << "seed " << seed;
        ASSERT_EQ(regionRects(u), uni.rects()) << "seed " << seed;
        ASSERT_EQ(regionRects(x), inter.rects()) << "seed " << seed;

        // The result may be either input.
        TRegion a1(a), b1(b), a2(a), b2(b);
        // The result aliases the first operand here; on the next line it aliases the second, with
        // a2 still an unmodified copy of a.
        ASSERT_TRUE(miUnion(&a1, &a1, &b1));
        ASSERT_TRUE(miUnion(&b1, &a2, &b1));
        ASSERT_EQ(regionRects(a1), uni.rects()) << "seed " << seed;
        ASSERT_EQ(regionRects(b1), uni.rects()) << "seed " << seed;
        ASSERT_TRUE(miIntersect(&a2, &a2, &b2));
        // Uses a rather than a2, because a2 was overwritten by the intersection on the line above.
        ASSERT_TRUE(miIntersect(&b2, &a, &b2));
        ASSERT_EQ(regionRects(a2), inter.rects()) << "seed " << seed;
        ASSERT_EQ(regionRects(b2), inter.rects()) << "seed " << seed;
        ASSERT_TRUE(isWellFormed(a1) && isWellFormed(b1) && isWellFormed(a2) && isWellFormed(b2));
    }
}

TEST(RegionOracle, LargeRegionsGrowAndShrinkTheirLists)
{
    for (uint32_t seed = 30001; seed <= 30020; ++seed) {
        RectSource src(seed);
        TRegion region;
        Oracle oracle;
        for (int i = 0; i < 1500; ++i) {
            TRect r = src.next(2);
            // Taking the width and height modulo 300 keeps boxes small; C++ % keeps the sign, so a
            // negative width stays at or below zero and the rectangle stays empty.
            r = TRect(r.left, r.top, r.left + (r.width() % 300), r.top + (r.height() % 300));
            region.addRect(r);
            oracle.add(r);
        }
        ASSERT_TRUE(isWellFormed(region));
        ASSERT_EQ(regionRects(region), oracle.rects()) << "seed " << seed;
        // More than 500 boxes carries the list past the point where growth switches from doubling
        // to adding 250, as RectAllocGrowth checks.
        ASSERT_GT(region.fData->numRects, 500);
        // Cutting most of it away leaves a list with spare room shrunk.
        const TRect keep(-2000, -2000, 2000, 2000);
        region.intersectWith(keep);
        oracle.intersect(keep);
        ASSERT_TRUE(isWellFormed(region));
        ASSERT_EQ(regionRects(region), oracle.rects()) << "seed " << seed;
        // Only lists with a capacity above 50 are held to at least half full after shrinking.
        if (region.fData && region.fData->size > 50) {
            EXPECT_GE(region.fData->numRects * 2, region.fData->size);
        }
    }
}

} // namespace
