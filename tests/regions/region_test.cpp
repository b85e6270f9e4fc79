// Rectangles, sizes and the region algebra on hand-picked cases: the corner
// cases of touching, coalescing, emptying, 16-bit clamping, copies and the
// broken state a failed allocation leaves behind.

#include "common/geometry.h"
#include "common/region.h"
#include "region_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Geometry, RectIntersection)
{
    struct Case
    {
        TRect a, b, expected;
    };
    // Every empty result is written as (0, 0, 0, 0), so intersectWith must turn any empty overlap
    // into that exact rectangle.
    const std::vector<Case> cases = {
        {{10, 10, 20, 20}, {20, 0, 30, 30}, {0, 0, 0, 0}}, // touching edges share no pixel
        {{10, 10, 20, 20}, {15, 5, 30, 18}, {15, 10, 20, 18}},
        {{10, 10, 20, 20}, {0, 0, 100, 100}, {10, 10, 20, 20}},
        {{-5, -5, 5, 5}, {-10, 0, 0, 10}, {-5, 0, 0, 5}},
        {{10, 10, 20, 20}, {30, 30, 40, 40}, {0, 0, 0, 0}},
        {{0, 0, 0, 10}, {0, 0, 10, 10}, {0, 0, 0, 0}}, // empty input stays empty
    };
    for (const Case &c : cases) {
        TRect r = c.a;
        r.intersectWith(c.b);
        EXPECT_EQ(r, c.expected) << c.a << " with " << c.b;
    }
}

TEST(Geometry, QtConversionsMakeEdgesExclusive)
{
    EXPECT_EQ(TGeometryQtHelper::qRectToRect(QRect(0, 0, 1, 1)), TRect(0, 0, 1, 1));
    // A QRect built from two corners includes its bottom-right pixel, so 10 and 20 become the
    // exclusive edges 11 and 21.
    EXPECT_EQ(TGeometryQtHelper::qRectToRect(QRect(QPoint(-3, 4), QPoint(10, 20))), TRect(-3, 4, 11, 21));
    EXPECT_EQ(TGeometryQtHelper::qSizeToSize(QSize(1366, 768)), TSize(1366, 768));
}

struct Op
{
    // When add is true the op calls addRect; otherwise it calls intersectWith.
    bool add; // else intersect
    TRect rect;
};

struct RegionCase
{
    std::string name;
    std::vector<Op> ops;
    std::vector<TRect> boxes;
    // Whether fData is null after the ops, meaning the region is held in fExtents alone.
    bool singleBox;
};

TEST(Region, AlgebraCases)
{
    // Boxes are listed in band order; for example, (0,0,10,10) plus (5,5,15,15) splits at y = 5
    // and y = 10 into three bands. Emptied regions expect singleBox false because they keep a list
    // pointer.
    const std::vector<RegionCase> cases = {
        {"horizontally touching boxes join", {{true, {0, 0, 10, 10}}, {true, {10, 0, 20, 10}}}, {{0, 0, 20, 10}}, true},
        {"vertically touching bands coalesce", {{true, {0, 0, 10, 10}}, {true, {0, 10, 10, 20}}}, {{0, 0, 10, 20}}, true},
        {"separate boxes share a band",
         {{true, {0, 0, 10, 10}}, {true, {20, 0, 30, 10}}},
         {{0, 0, 10, 10}, {20, 0, 30, 10}},
         false},
        {"overlap makes three bands",
         {{true, {0, 0, 10, 10}}, {true, {5, 5, 15, 15}}},
         {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}},
         false},
        {"empty rectangle is ignored", {{true, {0, 0, 10, 10}}, {true, {5, 5, 5, 15}}}, {{0, 0, 10, 10}}, true},
        {"upside-down rectangle is ignored", {{true, {0, 0, 10, 10}}, {true, {5, 15, 9, 5}}}, {{0, 0, 10, 10}}, true},
        {"contained box changes nothing", {{true, {0, 0, 10, 10}}, {true, {2, 2, 8, 8}}}, {{0, 0, 10, 10}}, true},
        {"containing box swallows the list",
         {{true, {0, 0, 10, 10}}, {true, {20, 20, 30, 30}}, {true, {-1, -1, 31, 31}}},
         {{-1, -1, 31, 31}},
         true},
        {"intersecting with an empty rectangle empties",
         {{true, {0, 0, 10, 10}}, {true, {20, 0, 30, 10}}, {false, {0, 0, 0, 0}}},
         {},
         false},
        {"intersecting outside the extents empties",
         {{true, {0, 0, 10, 10}}, {true, {20, 0, 30, 10}}, {false, {40, 40, 50, 50}}},
         {},
         false},
        {"intersection clips a list",
         {{true, {0, 0, 10, 10}}, {true, {20, 0, 30, 10}}, {false, {5, 2, 25, 8}}},
         {{5, 2, 10, 8}, {20, 2, 25, 8}},
         false},
        {"intersection back to one box",
         {{true, {0, 0, 10, 10}}, {true, {20, 0, 30, 10}}, {false, {22, -5, 40, 5}}},
         {{22, 0, 30, 5}},
         true},
        {"hole in the middle",
         {{true, {0, 0, 30, 10}}, {true, {0, 20, 30, 30}}, {true, {0, 10, 10, 20}}, {true, {20, 10, 30, 20}}},
         {{0, 0, 30, 10}, {0, 10, 10, 20}, {20, 10, 30, 20}, {0, 20, 30, 30}},
         false},
        {"filling the hole coalesces to one box",
         {{true, {0, 0, 30, 10}}, {true, {0, 20, 30, 30}}, {true, {0, 10, 10, 20}}, {true, {20, 10, 30, 20}},
          {true, {10, 10, 20, 20}}},
         {{0, 0, 30, 30}},
         true},
        {"edges beyond 16 bits are clamped", {{true, {-100000, 5, 100000, 70000}}}, {{-32768, 5, 32767, 32767}}, true},
        {"a rectangle wholly beyond 16 bits is empty", {{true, {40000, 0, 50000, 10}}}, {}, false},
        {"negative coordinates", {{true, {-20, -20, -10, -10}}, {true, {-15, -15, 0, 0}}},
         {{-20, -20, -10, -15}, {-20, -15, 0, -10}, {-15, -10, 0, 0}},
         false},
    };
    for (const RegionCase &c : cases) {
        // Names the failing case in any assertion message inside this scope.
        SCOPED_TRACE(c.name);
        TRegion region;
        for (const Op &op : c.ops) {
            if (op.add)
                region.addRect(op.rect);
            else
                region.intersectWith(op.rect);
            // Checked after each op, so a broken intermediate state is caught even if a later op
            // would hide it.
            ASSERT_TRUE(isWellFormed(region));
        }
        EXPECT_EQ(regionRects(region), c.boxes);
        EXPECT_EQ(region.fData == nullptr, c.singleBox);
        TRegion::Iterator it(region);
        // The iterator's fCount equals the number of boxes, and an empty region is at its end
        // straight away.
        EXPECT_EQ(it.fCount, int64_t(c.boxes.size()));
        if (c.boxes.empty()) {
            EXPECT_TRUE(it.isAtEnd());
        }
    }
}

TEST(Region, ExtentsSpanAllBoxes)
{
    TRegion region;
    region.addRect({0, 0, 10, 10});
    region.addRect({20, 0, 30, 10});
    EXPECT_EQ(extentsOf(region), TRect(0, 0, 30, 10));
    region.addRect({5, 40, 7, 45});
    // Adding (5, 40, 7, 45) raises only the bottom to 45, since its left and right lie inside
    // 0..30.
    EXPECT_EQ(extentsOf(region), TRect(0, 0, 30, 45));
}

TEST(Region, ConstructionFromRect)
{
    const TRegion empty(TRect(5, 5, 5, 10));
    EXPECT_TRUE(regionRects(empty).empty());
    // An empty rectangle gives the shared miEmptyData list; a non-empty one gives a null fData and
    // a single box.
    EXPECT_EQ(empty.fData, &miEmptyData);
    const TRegion box(TRect(1, 2, 3, 4));
    EXPECT_EQ(regionRects(box), std::vector<TRect>{TRect(1, 2, 3, 4)});
    EXPECT_EQ(box.fData, nullptr);
}

TEST(Region, CopiesAreIndependentAndMovesEmptyTheSource)
{
    TRegion a;
    a.addRect({0, 0, 10, 10});
    a.addRect({20, 0, 30, 10});
    const std::vector<TRect> before = regionRects(a);

    TRegion b(a);
    b.addRect({0, 20, 5, 25});
    EXPECT_EQ(regionRects(a), before);
    // The copy gets its own list: growing b leaves a's boxes unchanged and the two fData pointers
    // differ.
    EXPECT_NE(b.fData, a.fData);

    TRegion c;
    c.addRect({100, 100, 200, 200});
    c = a;
    EXPECT_EQ(regionRects(c), before);
    c = c; // self-assignment keeps the region
    EXPECT_EQ(regionRects(c), before);

    TRegion d(std::move(c));
    EXPECT_EQ(regionRects(d), before);
    EXPECT_TRUE(regionRects(c).empty());
    // Moving leaves the source empty and pointing at the shared empty list.
    EXPECT_EQ(c.fData, &miEmptyData);

    TRegion e(TRect(1, 1, 2, 2));
    e = std::move(d);
    EXPECT_EQ(regionRects(e), before);
    EXPECT_TRUE(regionRects(d).empty());
    // Self-move keeps the region intact.
    e = std::move(e);
    EXPECT_EQ(regionRects(e), before);

    // Copying into a list with room reuses it.
    TRegion f;
    // Ten separate boxes in one band give f a list with room for at least ten, which the two-box
    // copy then reuses without reallocating.
    for (int i = 0; i < 10; ++i)
        f.addRect({i * 10, 0, i * 10 + 5, 5});
    TRegionData *list = f.fData;
    f = a;
    EXPECT_EQ(f.fData, list);
    EXPECT_EQ(regionRects(f), before);
}

TEST(Region, SameObjectAsEveryArgument)
{
    TRegion a;
    a.addRect({0, 0, 10, 10});
    a.addRect({5, 5, 15, 15});
    const std::vector<TRect> before = regionRects(a);
    // With the region as result and both operands, union and intersection each give the region
    // back unchanged.
    EXPECT_TRUE(miUnion(&a, &a, &a));
    EXPECT_EQ(regionRects(a), before);
    EXPECT_TRUE(miIntersect(&a, &a, &a));
    EXPECT_EQ(regionRects(a), before);
    EXPECT_TRUE(isWellFormed(a));
}

TEST(Region, BrokenRegionPropagates)
{
    TRegion broken;
    // Assigning the shared broken marker directly reproduces the state a failed allocation leaves.
    broken.fData = &miBrokenData; // what a failed allocation leaves
    TRegion box(TRect(0, 0, 10, 10));
    TRegion list;
    list.addRect({0, 0, 10, 10});
    list.addRect({20, 0, 30, 10});

    // The broken input is tried as first and second union operand and as second intersect operand,
    // against a single box and a list. Each time the call returns false and the output becomes
    // broken, iterating as empty.
    for (TRegion *other : {&box, &list}) {
        TRegion out(TRect(1, 1, 3, 3));
        EXPECT_FALSE(miUnion(&out, &broken, other));
        EXPECT_EQ(out.fData, &miBrokenData);
        EXPECT_TRUE(regionRects(out).empty());

        TRegion out2;
        EXPECT_FALSE(miUnion(&out2, other, &broken));
        EXPECT_EQ(out2.fData, &miBrokenData);

        TRegion out3;
        EXPECT_FALSE(miIntersect(&out3, other, &broken));
        EXPECT_EQ(out3.fData, &miBrokenData);
    }
    // The shared lists stay untouched.
    EXPECT_EQ(miBrokenData.numRects, 0);
    EXPECT_EQ(miEmptyData.numRects, 0);
    EXPECT_EQ(miEmptyData.size, 0);
    // A broken region iterates as empty.
    TRegion::Iterator it(broken);
    EXPECT_TRUE(it.isAtEnd());
}

TEST(Region, InitWithCapacityAndUninit)
{
    TRegion r;
    // A null rectangle with capacity 16 gives an allocated list holding no boxes.
    ASSERT_TRUE(miRegionInit(&r, nullptr, 16));
    ASSERT_NE(r.fData, nullptr);
    EXPECT_EQ(r.fData->size, 16);
    EXPECT_EQ(r.fData->numRects, 0);
    EXPECT_TRUE(regionRects(r).empty());
    // An empty region with room behaves as empty in both operations.
    TRegion box(TRect(0, 0, 4, 4));
    TRegion out;
    // An empty list with room acts as empty, so its union with the box is just the box.
    EXPECT_TRUE(miUnion(&out, &r, &box));
    EXPECT_EQ(regionRects(out), std::vector<TRect>{TRect(0, 0, 4, 4)});
    TRegion copy;
    EXPECT_TRUE(miRegionCopy(&copy, &r));
    EXPECT_TRUE(regionRects(copy).empty());
    EXPECT_TRUE(miSetExtents(&r));
    // Uninit returns the region to the shared empty list.
    EXPECT_TRUE(miRegionUninit(&r));
    EXPECT_EQ(r.fData, &miEmptyData);

    TRegion small;
    ASSERT_TRUE(miRegionInit(&small, nullptr, 1));
    // A capacity of 1 allocates nothing and leaves the shared empty list, in keeping with a list
    // never holding a single box.
    EXPECT_EQ(small.fData, &miEmptyData);
}

TEST(Region, RectAllocGrowth)
{
    // A single box moves into a list of n + 1 with the box first.
    TRegion r(TRect(1, 2, 3, 4));
    ASSERT_TRUE(miRectAlloc(&r, 4));
    ASSERT_NE(r.fData, nullptr);
    EXPECT_EQ(r.fData->size, 5);
    EXPECT_EQ(r.fData->numRects, 1);
    EXPECT_EQ(regionRects(r), std::vector<TRect>{TRect(1, 2, 3, 4)});

    // A full list doubles while small, then grows by 250 boxes.
    struct Case
    {
        int64_t used, n, capacity;
    };
    // Each case is {used, n, capacity}: 5 + 1 doubles to 10 and 500 to 1000, while 501 gets 751
    // and 2000 gets 2250, since the list grows by 250. For 5 + 7, doubling to 10 is not enough, so
    // the list gets exactly 12.
    for (const Case &c : std::vector<Case>{{5, 1, 10}, {500, 1, 1000}, {501, 1, 751}, {2000, 1, 2250}, {5, 7, 12}}) {
        TRegion list;
        ASSERT_TRUE(miRegionInit(&list, nullptr, c.used));
        // numRects is set directly to mark the list as full; no boxes are written.
        list.fData->numRects = c.used;
        ASSERT_TRUE(miRectAlloc(&list, c.n));
        EXPECT_EQ(list.fData->size, c.capacity) << c.used << " + " << c.n;
        EXPECT_EQ(list.fData->numRects, c.used);
        miRegionUninit(&list);
    }
    // The shared empty list is never grown in place.
    TRegion empty;
    // Growing the shared empty list makes a fresh allocation of exactly 3 and leaves miEmptyData
    // at size 0.
    ASSERT_TRUE(miRectAlloc(&empty, 3));
    EXPECT_NE(empty.fData, &miEmptyData);
    EXPECT_EQ(empty.fData->size, 3);
    EXPECT_EQ(miEmptyData.size, 0);
}

TEST(Region, ManySeparateRectsIterateInBandOrder)
{
    TRegion region;
    // A checkerboard: no two cells touch along an edge in the same band.
    for (int y = 9; y >= 0; --y) {
        for (int x = 9; x >= 0; --x) {
            // The parity test keeps 50 of the 100 cells; 5-pixel cells on a 10-pixel pitch leave
            // 5-pixel gaps, so no two cells touch.
            if ((x + y) % 2 == 0)
                region.addRect({x * 10, y * 10, x * 10 + 5, y * 10 + 5});
        }
    }
    ASSERT_TRUE(isWellFormed(region));
    const std::vector<TRect> rects = regionRects(region);
    ASSERT_EQ(rects.size(), 50u);
    for (size_t i = 1; i < rects.size(); ++i) {
        // Either the top increases, or the box stays in the same band with a gap after the
        // previous box.
        const bool ordered = rects[i - 1].top < rects[i].top ||
                             (rects[i - 1].top == rects[i].top && rects[i - 1].right < rects[i].left);
        EXPECT_TRUE(ordered) << rects[i - 1] << " then " << rects[i];
    }
}

} // namespace
