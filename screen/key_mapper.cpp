#include "screen/key_mapper.h"

namespace keyboard {

// Keys of the modifiers and Insert give what the keyboard handler posts for
// them, although the handler settles those before it looks here.
const std::array<KeyCodeRow, kKeyCodesCount> kKeyCodesMap = {{
    {8, 51},   // Backspace
    {9, 48},   // Tab
    {10, 8676},
    {12, 71},  // Clear
    {13, 36},  // Return
    {16, 56},  // Shift
    {17, 55},  // Control: Command
    {18, 58},  // Alt: Option
    {19, -1},  // Pause
    {20, 57},  // Caps Lock
    {21, 104}, // Kana
    {21, -1},  // Hangul, the same code: never reached
    {23, -1},  // Junja
    {24, -1},  // Final
    {25, -1},  // Hanja
    {25, -1},  // Kanji
    {27, 53},  // Escape
    {28, -1},  // Convert
    {29, -1},  // Non-convert
    {30, -1},  // Accept
    {31, -1},  // Mode change
    {32, 49},  // Space
    {33, 116}, // Page Up
    {34, 121}, // Page Down
    {35, 119}, // End
    {36, 115}, // Home
    {37, 123}, // Left
    {38, 126}, // Up
    {39, 124}, // Right
    {40, 125}, // Down
    {41, -1},  // Select
    {42, -1},  // Print
    {43, -1},  // Execute
    {44, -1},  // Print Screen
    {45, 114}, // Insert: Help
    {46, 117}, // Delete
    {47, 114}, // Help
    {48, 29}, {49, 18}, {50, 19}, {51, 20}, {52, 21}, // 0 to 4
    {53, 23}, {54, 22}, {55, 26}, {56, 28}, {57, 25}, // 5 to 9
    {65, 0}, {66, 11}, {67, 8}, {68, 2}, {69, 14}, {70, 3}, {71, 5}, {72, 4}, {73, 34},   // A to I
    {74, 38}, {75, 40}, {76, 37}, {77, 46}, {78, 45}, {79, 31}, {80, 35}, {81, 12},       // J to Q
    {82, 15}, {83, 1}, {84, 17}, {85, 32}, {86, 9}, {87, 13}, {88, 7}, {89, 16}, {90, 6}, // R to Z
    {91, 59},  // left Windows: Control
    {92, 62},  // right Windows: right Control
    {93, 54},  // context menu: right Command
    {95, -1},  // Sleep
    {96, 82}, {97, 83}, {98, 84}, {99, 85}, {100, 86}, // keypad 0 to 4
    {101, 87}, {102, 88}, {103, 89}, {104, 91}, {105, 92}, // keypad 5 to 9
    {106, 67}, // keypad *
    {107, 69}, // keypad +
    {108, -1}, // separator
    {109, 78}, // keypad -
    {110, 65}, // keypad .
    {111, 75}, // keypad /
    {112, 122}, {113, 120}, {114, 99}, {115, 118}, {116, 96},   // F1 to F5
    {117, 97}, {118, 98}, {119, 100}, {120, 101}, {121, 109},  // F6 to F10
    {122, 103}, {123, 111}, {124, 105}, {125, 107}, {126, 113}, // F11 to F15
    {127, 106}, {128, 64}, {129, 79}, {130, 80}, {131, 90},    // F16 to F20
    {132, -1}, {133, -1}, {134, -1}, {135, -1},                // F21 to F24
    {144, -1}, // Num Lock
    {145, -1}, // Scroll Lock
    {160, 56}, // left Shift
    {161, 60}, // right Shift
    {162, 55}, // left Control: Command
    {163, 54}, // right Control: right Command
    {164, 58}, // left Alt: Option
    {165, 61}, // right Alt: right Option
    // Browser, volume, media and launch keys.
    {166, -1}, {167, -1}, {168, -1}, {169, -1}, {170, -1}, {171, -1}, {172, -1}, {173, -1}, {174, -1},
    {175, -1}, {176, -1}, {177, -1}, {178, -1}, {179, -1}, {180, -1}, {181, -1}, {182, -1}, {183, -1},
    {186, 41}, // ;
    {187, 24}, // =
    {188, 43}, // ,
    {189, 27}, // -
    {190, 47}, // .
    {191, 44}, // /
    {192, 50}, // `
    {219, 33}, // [
    {220, 42}, // backslash
    {221, 30}, // ]
    {222, 39}, // '
    {223, -1},
    {226, -1}, // the extra key of 102-key keyboards
    {229, -1}, // IME process
    {231, -1}, // packet
    {246, -1}, {247, -1}, {248, -1}, {249, -1}, {250, -1}, {251, -1}, {252, -1}, {253, -1},
    {254, 71}, // Clear
}};

int mapWindowsVKToMacOSKeyCode(int windowsVK)
{
    for (const KeyCodeRow &row : kKeyCodesMap) {
        if (row.windowsVK == windowsVK)
            return row.macOSKeyCode;
    }
    return kNoKeyCode;
}

} // namespace keyboard
