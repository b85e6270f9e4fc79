#pragma once
// The key codes the Viewer's Windows codes must come out as, written down
// apart from the table under test: the codes that reach the table, listed in
// the groups in which the keyboard documents them.

#include <map>

namespace kolvo::test {

inline std::map<int, int> expectedTableCodes()
{
    std::map<int, int> m = {
        {8, 51},   {9, 48},   {10, 8676}, {12, 71},  {13, 36},  {20, 57},  {21, 104}, {27, 53},
        {32, 49},  {33, 116}, {34, 121},  {35, 119}, {36, 115}, {37, 123}, {38, 126}, {39, 124},
        {40, 125}, {46, 117}, {47, 114},  {93, 54},  {106, 67}, {107, 69}, {109, 78}, {110, 65},
        {111, 75}, {186, 41}, {187, 24},  {188, 43}, {189, 27}, {190, 47}, {191, 44}, {192, 50},
        {219, 33}, {220, 42}, {221, 30},  {222, 39}, {254, 71},
    };
    const int digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    for (int i = 0; i < 10; ++i)
        m[48 + i] = digits[i];
    const int letters[] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
    for (int i = 0; i < 26; ++i)
        m[65 + i] = letters[i];
    const int keypad[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    for (int i = 0; i < 10; ++i)
        m[96 + i] = keypad[i];
    const int functionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                103, 111, 105, 107, 113, 106, 64,  79,  80,  90};
    for (int i = 0; i < 20; ++i)
        m[112 + i] = functionKeys[i];
    return m;
}

// Codes the keyboard handler settles before the table: code -> posted key
// (-1: nothing is posted).
inline std::map<int, int> expectedHandlerCodes()
{
    return {{16, 56}, {160, 56}, {161, 60}, {17, 55}, {162, 55}, {163, 54}, {18, 58},
            {164, 58}, {165, 61}, {91, 59}, {92, 62}, {45, -1}};
}

} // namespace kolvo::test
