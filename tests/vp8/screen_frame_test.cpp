// The frame buffer: its size with the spare room, zeroed on every
// re-initialisation, and the pixel addressing the encoder relies on.

#include "screen/screen_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(ScreenFrame, SizeStrideAndZeroedBuffer)
{
    struct Case
    {
        TSize size;
        int bpp;
        TSize expectedSize;
        int expectedBpp;
    };
    const std::vector<Case> cases = {
        {{100, 100}, 4, {100, 100}, 4},
        {{1366, 768}, 4, {1366, 768}, 4},
        {{7, 3}, 3, {7, 3}, 3},
        {{0, 0}, 4, {0, 0}, 4},
        {{-20, 10}, 4, {0, 10}, 4},  // a negative side holds nothing
        {{10, 10}, 0, {10, 10}, 1},  // at least one byte per pixel
        {{10, 10}, 9, {10, 10}, 4},  // at most four
    };
    TScreenFrame frame(TSize(1, 1), 4);
    for (const Case &c : cases) {
        std::fill(frame.data(), frame.data() + frame.byteSize(), 0xAB);
        frame.initFrame(c.size, c.bpp);
        EXPECT_EQ(frame.size(), c.expectedSize);
        EXPECT_EQ(frame.bpp(), c.expectedBpp);
        EXPECT_EQ(frame.stride(), c.expectedBpp * c.expectedSize.width);
        EXPECT_EQ(frame.byteSize(), size_t(c.expectedBpp) * size_t(c.expectedSize.width + 256) *
                                        size_t(c.expectedSize.height + 256));
        EXPECT_TRUE(std::all_of(frame.data(), frame.data() + frame.byteSize(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(ScreenFrame, DataAtPos)
{
    TScreenFrame frame(TSize(100, 50), 4);
    uint8_t *base = frame.data();
    EXPECT_EQ(TScreenFrame::dataAtPos(base, 0, 0, frame.stride(), 4), base);
    EXPECT_EQ(TScreenFrame::dataAtPos(base, 3, 2, frame.stride(), 4), base + 2 * 400 + 12);
    EXPECT_EQ(TScreenFrame::dataAtPos(base, 99, 49, frame.stride(), 4), base + 49 * 400 + 396);
}

} // namespace
