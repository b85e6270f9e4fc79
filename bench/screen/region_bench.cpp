// Region union and intersection of 1000 rectangles, with pixman's regions
// doing the same work as the yardstick.

#include "common/region.h"

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>
#include <vector>

namespace {

// Count of rectangles in each generated set, and of clip rectangles.
constexpr int kRects = 1000;

// Damage-like rectangles on a 1920x1080 screen: mostly small, some large.
std::vector<TRect> randomRects(uint32_t seed)
{
    // A fixed seed gives the same rectangles on every run with a given standard library; seeds 1
    // and 2 give the two sets.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> x(0, 1919), y(0, 1079), small(1, 40), large(40, 400), kind(0, 9);
    std::vector<TRect> out;
    for (int i = 0; i < kRects; ++i) {
        const int l = x(rng), t = y(rng);
        // One draw in ten is large, 40..400 per side; the rest are 1..40. Rectangles may reach
        // past the screen: a left of 1919 plus 400 ends at 2319.
        const bool big = kind(rng) == 0;
        const int w = big ? large(rng) : small(rng), h = big ? large(rng) : small(rng);
        out.emplace_back(l, t, l + w, t + h);
    }
    return out;
}

TRegion regionOf(const std::vector<TRect> &rects)
{
    TRegion r;
    for (const TRect &rect : rects)
        r.addRect(rect);
    return r;
}

void pixmanOf(pixman_region32_t &r, const std::vector<TRect> &rects)
{
    pixman_region32_init(&r);
    for (const TRect &rect : rects)
        pixman_region32_union_rect(&r, &r, rect.left, rect.top, unsigned(rect.width()), unsigned(rect.height()));
}

void BM_RegionUnion1000(benchmark::State &state)
{
    const std::vector<TRect> rects = randomRects(1);
    for (auto _ : state) {
        // The region is rebuilt every iteration, so the timing includes allocation and all 1000
        // addRect calls.
        TRegion r = regionOf(rects);
        benchmark::DoNotOptimize(r.fData);
    }
}

void BM_PixmanUnion1000(benchmark::State &state)
{
    const std::vector<TRect> rects = randomRects(1);
    for (auto _ : state) {
        pixman_region32_t r;
        pixmanOf(r, rects);
        benchmark::DoNotOptimize(r.data);
        pixman_region32_fini(&r);
    }
}

// Two regions of 1000 rectangles each, intersected.
void BM_RegionIntersect1000(benchmark::State &state)
{
    // Both inputs are built once, outside the timed loop, so only the intersection is measured.
    const TRegion a = regionOf(randomRects(1));
    const TRegion b = regionOf(randomRects(2));
    for (auto _ : state) {
        TRegion r;
        miIntersect(&r, &a, &b);
        benchmark::DoNotOptimize(r.fData);
    }
}

void BM_PixmanIntersect1000(benchmark::State &state)
{
    pixman_region32_t a, b;
    pixmanOf(a, randomRects(1));
    pixmanOf(b, randomRects(2));
    for (auto _ : state) {
        pixman_region32_t r;
        pixman_region32_init(&r);
        pixman_region32_intersect(&r, &a, &b);
        benchmark::DoNotOptimize(r.data);
        pixman_region32_fini(&r);
    }
    pixman_region32_fini(&a);
    pixman_region32_fini(&b);
}

// The region of 1000 rectangles clipped by 1000 rectangles one at a time.
void BM_RegionIntersectWithRects1000(benchmark::State &state)
{
    const TRegion a = regionOf(randomRects(1));
    std::vector<TRect> clips = randomRects(2);
    // Grows each clip by 1000 on the left and right and by 600 on the top and bottom. A 20x20 clip
    // at (500,300) becomes (-500,-300)-(1520,920), so every clip is at least 2001 by 1201.
    for (TRect &c : clips)
        c = TRect(c.left - 1000, c.top - 600, c.right + 1000, c.bottom + 600);
    for (auto _ : state) {
        for (const TRect &c : clips) {
            // intersectWith works in place, so each clip starts from a copy of a. One iteration is
            // 1000 copies plus 1000 clips.
            TRegion r(a);
            r.intersectWith(c);
            benchmark::DoNotOptimize(r.fData);
        }
    }
}

} // namespace

BENCHMARK(BM_RegionUnion1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PixmanUnion1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegionIntersect1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PixmanIntersect1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegionIntersectWithRects1000)->Unit(benchmark::kMicrosecond);
