#pragma once
// The pictures of the screen benchmarks: screen-like content at 1920x1080,
// and a second picture that differs everywhere (full change), inside one
// 256x64 panel, or nowhere.

#include "common/geometry.h"

#include <cstdint>
#include <vector>

namespace screenbench {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The 256x64 panel and the macroblocks the encoder makes of it.
const TRect kPanel(512, 512, 768, 576);
const TRect kPanelBlocks(496, 496, 784, 592);

enum Change
{
    Full,
    Panel,
    None
};

// Two pictures that differ everywhere (full change), inside the panel, or
// not at all.
struct Pictures
{
    std::vector<uint8_t> a, b;

    explicit Pictures(Change change) : a(size_t(kWidth) * kHeight * 4), b(a.size())
    {
        paint(a, 0);
        if (change == Full) {
            paint(b, 37);
        } else {
            b = a;
            if (change == None)
                return;
            for (int y = kPanel.top; y < kPanel.bottom; ++y) {
                for (int x = kPanel.left; x < kPanel.right; ++x) {
                    uint8_t *p = &b[(size_t(y) * kWidth + x) * 4];
                    p[0] = ((x / 8) % 2) ? 230 : 20;
                    p[1] = 20;
                    p[2] = ((x / 8) % 2) ? 20 : 250;
                }
            }
        }
    }

    static void paint(std::vector<uint8_t> &pic, int shift)
    {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                uint8_t *p = &pic[(size_t(y) * kWidth + x) * 4];
                p[0] = uint8_t((x + shift) * 255 / (kWidth + shift));
                p[1] = uint8_t((y + shift) * 255 / (kHeight + shift));
                p[2] = uint8_t(128 + ((x + y + shift) / 8) % 64);
                p[3] = 0xFF;
            }
        }
    }
};

} // namespace screenbench
