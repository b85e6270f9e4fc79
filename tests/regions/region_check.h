/*
 * Gives the region tests a printable TRect, a region's boxes in iterator order, its stored extents
 * as a TRect, and one predicate that checks the banded form. isWellFormed reads the boxes through
 * regionRects and compares a bounding box it recomputes from them with extentsOf. Each of its
 * failures streams the name of the broken rule and the box where it was found.
 */
#pragma once
// Helpers shared by the region tests: the region's boxes as rectangles and a
// check of every invariant of the banded form.

#include "common/region.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

inline std::ostream &operator<<(std::ostream &os, const TRect &r)
{
    // Prints as (left, top, right, bottom), so gtest failure messages and test messages show all
    // four edges.
    return os << '(' << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ')';
}

inline std::vector<TRect> regionRects(const TRegion &region)
{
    std::vector<TRect> out;
    for (TRegion::Iterator it(region); !it.isAtEnd(); it.advance())
        out.push_back(it.rect());
    return out;
}

inline TRect extentsOf(const TRegion &region)
{
    return TRect(region.fExtents.x1, region.fExtents.y1, region.fExtents.x2, region.fExtents.y2);
}

// Every invariant of a well-formed region; failures name the broken rule.
inline ::testing::AssertionResult isWellFormed(const TRegion &region)
{
    // With no list the region is one box held in fExtents, and that box must have positive width
    // and height.
    if (!region.fData) {
        if (region.fExtents.x1 >= region.fExtents.x2 || region.fExtents.y1 >= region.fExtents.y2)
            return ::testing::AssertionFailure() << "single box is empty";
        return ::testing::AssertionSuccess();
    }
    const std::vector<TRect> r = regionRects(region);
    // A list with no boxes counts as a valid empty region.
    if (r.empty())
        return ::testing::AssertionSuccess();
    // A single box belongs in fExtents with no list, as the branch above shows, so a list holding
    // exactly one is rejected.
    if (r.size() == 1)
        return ::testing::AssertionFailure() << "a list holds a single box";
    if (region.fData->numRects > region.fData->size)
        return ::testing::AssertionFailure() << "more boxes than capacity";
    // ext starts at the first box; its top is never widened because the checks below require later
    // bands to begin at or below earlier ones.
    TRect ext = r[0];
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i].isEmpty())
            return ::testing::AssertionFailure() << "empty box " << r[i];
        ext.left = std::min(ext.left, r[i].left);
        ext.right = std::max(ext.right, r[i].right);
        ext.bottom = std::max(ext.bottom, r[i].bottom);
        if (i == 0)
            continue;
        const TRect &p = r[i - 1];
        // An equal top means the same band: all its boxes share one bottom, and right == left
        // counts as touching, which should have been joined into one box.
        if (p.top == r[i].top) {
            if (p.bottom != r[i].bottom)
                return ::testing::AssertionFailure() << "band with two bottoms at " << r[i];
            if (p.right >= r[i].left)
                return ::testing::AssertionFailure() << "boxes overlap or touch in a band at " << r[i];
        } else if (r[i].top < p.bottom) {
            // A new band may start exactly at the previous bottom, but never above it.
            return ::testing::AssertionFailure() << "bands out of order or overlapping at " << r[i];
        }
    }
    // Touching bands with identical spans must have been merged.
    size_t start = 0;
    std::vector<std::pair<size_t, size_t>> bands;
    // Bands are collected as [start, end) index pairs, and running i up to r.size() closes the
    // last band; for example, tops 0, 0, 5 give (0,2) and (2,3).
    for (size_t i = 1; i <= r.size(); ++i) {
        if (i == r.size() || r[i].top != r[start].top) {
            bands.emplace_back(start, i);
            start = i;
        }
    }
    for (size_t b = 1; b < bands.size(); ++b) {
        const auto [ps, pe] = bands[b - 1];
        const auto [cs, ce] = bands[b];
        // Only bands that touch vertically and hold the same number of boxes can be candidates for
        // merging.
        if (r[pe - 1].bottom != r[cs].top || pe - ps != ce - cs)
            continue;
        bool same = true;
        for (size_t k = 0; k < pe - ps; ++k)
            same = same && r[ps + k].left == r[cs + k].left && r[ps + k].right == r[cs + k].right;
        if (same)
            return ::testing::AssertionFailure() << "uncoalesced bands at " << r[cs];
    }
    // The stored extents must equal the bounding box recomputed from the boxes.
    if (!(extentsOf(region) == ext))
        return ::testing::AssertionFailure() << "extents " << extentsOf(region) << " instead of " << ext;
    return ::testing::AssertionSuccess();
}
