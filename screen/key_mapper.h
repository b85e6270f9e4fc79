#pragma once
// The Viewer's key table: Windows virtual-key codes as the Viewer sends them,
// to the virtual key codes the input injector posts. Read-only, shared by
// every input thread.

#include <array>

namespace keyboard {

// What a row gives for a Windows code that has no key here.
constexpr int kNoKeyCode = -1;

struct KeyCodeRow
{
    int windowsVK;
    int macOSKeyCode; // kNoKeyCode: the key posts nothing
};

constexpr int kKeyCodesCount = 167;

// Searched in order: the first row of a code is the one that counts, so a
// later row for the same code never wins.
extern const std::array<KeyCodeRow, kKeyCodesCount> kKeyCodesMap;

// The key code of the first row for windowsVK, or kNoKeyCode when there is
// none.
int mapWindowsVKToMacOSKeyCode(int windowsVK);

} // namespace keyboard
