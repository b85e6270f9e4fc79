// The Viewer's key table by its effect: what every Windows code from 0 to
// 255, and codes outside that range, look up to.

#include "expected_key_codes.h"

#include "screen/key_mapper.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(KeyMapper, EveryCodeOfTheByteRangeMapsAsListed)
{
    const std::map<int, int> expected = kolvo::test::expectedTableCodes();
    const std::map<int, int> settledByHandler = kolvo::test::expectedHandlerCodes();
    int mapped = 0;
    for (int code = 0; code <= 255; ++code) {
        if (settledByHandler.count(code))
            continue; // checked through the keyboard handler
        const auto it = expected.find(code);
        const int want = it == expected.end() ? keyboard::kNoKeyCode : it->second;
        EXPECT_EQ(keyboard::mapWindowsVKToMacOSKeyCode(code), want) << "Windows code " << code;
        mapped += want != keyboard::kNoKeyCode;
    }
    EXPECT_EQ(mapped, static_cast<int>(expected.size()));
}

TEST(KeyMapper, TheFirstRowOfACodeWins)
{
    // 21 is listed twice; its first row holds the key.
    EXPECT_EQ(keyboard::mapWindowsVKToMacOSKeyCode(21), 104);
    int rows = 0;
    for (const keyboard::KeyCodeRow &row : keyboard::kKeyCodesMap)
        rows += row.windowsVK == 21;
    EXPECT_EQ(rows, 2);
}

TEST(KeyMapper, CodesWithoutARowHaveNoKey)
{
    for (int code : {-1, -2, INT_MIN, 256, 1000, 8676, 0x10041, INT_MAX})
        EXPECT_EQ(keyboard::mapWindowsVKToMacOSKeyCode(code), keyboard::kNoKeyCode) << code;
}

} // namespace
