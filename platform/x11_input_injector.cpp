#include "platform/x11_input_injector.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kolvo::platform {

namespace {

// X has no session-wide double-click setting; this is the common default of
// the toolkits.
constexpr double kDoubleClickIntervalSeconds = 0.4;

// Root coordinates travel as 16-bit values: larger ones would wrap around.
constexpr int kMinCoordinate = std::numeric_limits<std::int16_t>::min();
constexpr int kMaxCoordinate = std::numeric_limits<std::int16_t>::max();

constexpr unsigned kButtonLeft = 1;
constexpr unsigned kButtonMiddle = 2;
constexpr unsigned kButtonRight = 3;
constexpr unsigned kButtonWheelUp = 4;
constexpr unsigned kButtonWheelDown = 5;

struct KeyRow
{
    int keyCode;
    KeySym keysym;
};

// Key codes of the input decoder and the X key each one means. Command keys
// act as Control, Control keys as Super, Option keys as Alt.
constexpr KeyRow kKeyRows[] = {
    {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x},
    {8, XK_c}, {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r},
    {16, XK_y}, {17, XK_t}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6},
    {23, XK_5}, {24, XK_equal}, {25, XK_9}, {26, XK_7}, {27, XK_minus}, {28, XK_8},
    {29, XK_0}, {30, XK_bracketright}, {31, XK_o}, {32, XK_u}, {33, XK_bracketleft},
    {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j}, {39, XK_apostrophe},
    {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma}, {44, XK_slash},
    {45, XK_n}, {46, XK_m}, {47, XK_period}, {48, XK_Tab}, {49, XK_space}, {50, XK_grave},
    {51, XK_BackSpace}, {53, XK_Escape},
    {54, XK_Control_R}, {55, XK_Control_L}, {56, XK_Shift_L}, {57, XK_Caps_Lock},
    {58, XK_Alt_L}, {59, XK_Super_L}, {60, XK_Shift_R}, {61, XK_Alt_R}, {62, XK_Super_R},
    {64, XK_F17}, {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add}, {71, XK_Clear},
    {75, XK_KP_Divide}, {78, XK_KP_Subtract}, {79, XK_F18}, {80, XK_F19},
    {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2}, {85, XK_KP_3}, {86, XK_KP_4}, {87, XK_KP_5},
    {88, XK_KP_6}, {89, XK_KP_7}, {90, XK_F20}, {91, XK_KP_8}, {92, XK_KP_9},
    {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {99, XK_F3}, {100, XK_F8}, {101, XK_F9},
    {103, XK_F11}, {104, XK_Hangul}, {105, XK_F13}, {106, XK_F16}, {107, XK_F14},
    {109, XK_F10}, {111, XK_F12}, {113, XK_F15}, {114, XK_Help}, {115, XK_Home},
    {116, XK_Prior}, {117, XK_Delete}, {118, XK_F4}, {119, XK_End}, {120, XK_F2},
    {121, XK_Next}, {122, XK_F1}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down},
    {126, XK_Up},
};

// The keysym a typed UTF-16 code point stands for (0: nothing to type).
KeySym keysymForText(char32_t codePoint)
{
    switch (codePoint) {
    case U'\r':
    case U'\n':
        return XK_Return;
    case U'\t':
        return XK_Tab;
    case U'\b':
        return XK_BackSpace;
    default:
        break;
    }
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0) || codePoint > 0x10FFFF)
        return 0;
    if (codePoint < 0x100)
        return static_cast<KeySym>(codePoint); // Latin-1 keysyms are the code points
    return 0x01000000 | static_cast<KeySym>(codePoint);
}

// Keypad keys whose meaning the keymap ties to NumLock: without it the
// usual keymaps give their navigation keysyms. A Viewer that sends a keypad
// digit means the digit, whatever the lock state here.
bool isKeypadCharacter(KeySym keysym)
{
    return (keysym >= XK_KP_0 && keysym <= XK_KP_9) || keysym == XK_KP_Decimal;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace

unsigned long keysymForKeyCode(int keyCode)
{
    for (const KeyRow &row : kKeyRows) {
        if (row.keyCode == keyCode)
            return row.keysym;
    }
    return 0;
}

bool releaseLeftoverInputOn(X11Connection &connection, const std::string &folder)
{
    // A kept connection learns only by a round trip that its server is gone.
    connection.clearError();
    connection.syncAndTakeError();
    if (connection.isBroken())
        return false;
    Display *display = connection.display();
    return takeLeftoverInput(folder, DisplayString(display), [&](const HeldInput &dead, const HeldInput &live) {
        // Only the XTest device's own keys and buttons go up: what the local
        // user holds on a real device is not touched, and neither is what
        // a live injector holds.
        connection.clearError();
        for (unsigned number : dead.buttons) {
            if (!live.buttons.count(number))
                XTestFakeButtonEvent(display, number, False, CurrentTime);
        }
        for (unsigned code : dead.keys) {
            if (!live.keys.count(code))
                XTestFakeKeyEvent(display, code, False, CurrentTime);
        }
        int minKeycode = 0, maxKeycode = 0;
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        for (const auto &[code, keysym] : dead.lent) {
            // A live injector may be using what it found mapped there.
            if (live.lent.count(code) || live.keys.count(code) || static_cast<int>(code) < minKeycode
                || static_cast<int>(code) > maxKeycode)
                continue;
            int symsPerKeycode = 0;
            KeySym *syms = XGetKeyboardMapping(display, static_cast<KeyCode>(code), 1, &symsPerKeycode);
            // Emptied only while it still carries what was lent: someone
            // may have mapped the keycode since.
            if (syms && symsPerKeycode > 0 && syms[0] == keysym) {
                std::vector<KeySym> none(static_cast<std::size_t>(symsPerKeycode), NoSymbol);
                XChangeKeyboardMapping(display, static_cast<int>(code), symsPerKeycode, none.data(), 1);
            }
            if (syms)
                XFree(syms);
        }
        connection.syncAndTakeError();
        return !connection.isBroken();
    });
}

X11InputInjector::X11InputInjector(std::string displayName, std::string recordFolder)
    : fDisplayName(std::move(displayName))
    , fRecordFolder(std::move(recordFolder))
{
}

X11InputInjector::~X11InputInjector()
{
    releaseAll();
}

bool X11InputInjector::isConnected()
{
    return connect();
}

bool X11InputInjector::connect()
{
    if (fConnection)
        return !fConnection->isBroken();
    if (fTriedConnect)
        return false;
    fTriedConnect = true;
    fConnection = X11Connection::open(fDisplayName.empty() ? nullptr : fDisplayName.c_str());
    if (!fConnection)
        return false;
    Display *display = fConnection->display();
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        fConnection.reset();
        return false;
    }
    // Before the keymap is read, so keycodes lent by a killed injector are
    // spare again.
    if (!fRecordFolder.empty()) {
        releaseLeftoverInputOn(*fConnection, fRecordFolder);
        fRecord = HeldInputFile::create(fRecordFolder);
    }

    int maxKeycode = 0;
    XDisplayKeycodes(display, &fMinKeycode, &maxKeycode);
    const int count = maxKeycode - fMinKeycode + 1;
    KeySym *map = XGetKeyboardMapping(display, static_cast<KeyCode>(fMinKeycode), count, &fSymsPerKeycode);
    if (map) {
        fKeymap.assign(map, map + static_cast<std::size_t>(count) * static_cast<std::size_t>(fSymsPerKeycode));
        XFree(map);
    }
    for (int i = 0; i < count && fSymsPerKeycode > 0; ++i) {
        const auto first = fKeymap.begin() + static_cast<std::ptrdiff_t>(i) * fSymsPerKeycode;
        if (std::all_of(first, first + fSymsPerKeycode, [](unsigned long s) { return s == NoSymbol; }))
            fSpareKeycodes.push_back(static_cast<unsigned>(fMinKeycode + i));
    }
    const KeySym modifierSyms[kClassCount][2] = {
        {XK_Shift_L, XK_Shift_R}, {XK_Control_L, XK_Control_R}, {XK_Alt_L, XK_Alt_R}, {XK_Super_L, XK_Super_R}};
    for (int c = 0; c < kClassCount; ++c) {
        for (int side = 0; side < 2; ++side)
            fModifierKeys[c][side] = XKeysymToKeycode(display, modifierSyms[c][side]);
    }
    saveRecord();
    return !fConnection->isBroken();
}

void X11InputInjector::saveRecord()
{
    fRecordStale = false;
    if (!fRecord || !fConnection)
        return;
    HeldInput held;
    held.display = DisplayString(fConnection->display());
    held.keys = fHeldKeys;
    held.buttons = fHeldButtons;
    held.lent = fBorrowed;
    fRecord->write(held);
}

void X11InputInjector::flush()
{
    if (fConnection && !fConnection->isBroken())
        XFlush(fConnection->display());
    // A release leaves the record only once it has left this process.
    if (fRecordStale)
        saveRecord();
}

bool X11InputInjector::findInKeymap(unsigned long keysym, unsigned &keycode, bool &shifted, int columns) const
{
    if (fSymsPerKeycode <= 0)
        return false;
    const std::size_t count = fKeymap.size() / static_cast<std::size_t>(fSymsPerKeycode);
    columns = std::min(fSymsPerKeycode, columns);
    for (int column = 0; column < columns; ++column) {
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned code = static_cast<unsigned>(fMinKeycode) + static_cast<unsigned>(i);
            // What this injector lent is not the keymap's own: a keysym lent
            // beside its key (typed while the key was held) must not take the
            // key's place.
            if (fBorrowed.count(code))
                continue;
            if (fKeymap[i * static_cast<std::size_t>(fSymsPerKeycode) + static_cast<std::size_t>(column)] == keysym) {
                keycode = code;
                shifted = column == 1;
                return true;
            }
        }
    }
    return false;
}

unsigned X11InputInjector::borrowSpareKeycode(unsigned long keysym)
{
    // A lent keycode that is held stays as it is: pressing it again would not
    // type anything, and giving it another keysym would change what its
    // release means.
    for (const auto &[code, sym] : fBorrowed) {
        if (sym == keysym && !fHeldKeys.count(code))
            return code;
    }
    // Round robin: a keycode is only given a new keysym long after its last
    // use, so that clients have read the old mapping by then.
    unsigned code = 0;
    for (std::size_t tries = 0; tries < fSpareKeycodes.size() && code == 0; ++tries) {
        const unsigned candidate = fSpareKeycodes[fNextSpare++ % fSpareKeycodes.size()];
        if (!fHeldKeys.count(candidate))
            code = candidate;
    }
    if (code == 0)
        return 0;
    std::vector<KeySym> syms(static_cast<std::size_t>(fSymsPerKeycode), NoSymbol);
    syms[0] = keysym;
    if (syms.size() > 1)
        syms[1] = keysym; // the same with Shift, so held modifiers cannot change it
    // Recorded before it is lent, so a kill in between still gets it back.
    fBorrowed[code] = keysym;
    saveRecord();
    fConnection->clearError();
    XChangeKeyboardMapping(fConnection->display(), static_cast<int>(code), fSymsPerKeycode, syms.data(), 1);
    if (fConnection->syncAndTakeError() != 0) {
        fBorrowed.erase(code);
        saveRecord();
        return 0;
    }
    const std::size_t index = static_cast<std::size_t>(code - static_cast<unsigned>(fMinKeycode)) * static_cast<std::size_t>(fSymsPerKeycode);
    std::copy(syms.begin(), syms.end(), fKeymap.begin() + static_cast<std::ptrdiff_t>(index));
    return code;
}

unsigned X11InputInjector::lockFreeKeycode(unsigned long keysym) const
{
    // A keycode whose first two columns give only this keysym gives it with
    // and without NumLock (and Shift).
    if (fSymsPerKeycode <= 0)
        return 0;
    const std::size_t per = static_cast<std::size_t>(fSymsPerKeycode);
    for (std::size_t i = 0; i < fKeymap.size() / per; ++i) {
        const unsigned long first = fKeymap[i * per];
        const unsigned long second = per > 1 ? fKeymap[i * per + 1] : NoSymbol;
        if (first == keysym && (second == keysym || second == NoSymbol))
            return static_cast<unsigned>(fMinKeycode) + static_cast<unsigned>(i);
    }
    return 0;
}

unsigned X11InputInjector::keycodeForKey(unsigned long keysym)
{
    if (isKeypadCharacter(keysym)) {
        // Never by switching NumLock: that would change the lock for the
        // local user and for the key's repeats. Without a spare keycode the
        // keypad key goes as the keymap has it.
        if (const unsigned code = lockFreeKeycode(keysym))
            return code;
        if (const unsigned code = borrowSpareKeycode(keysym))
            return code;
    }
    // The keymap's own key first: a keysym lent while its key was held
    // (typed text) must not take the key's place for later presses.
    const KeyCode code = XKeysymToKeycode(fConnection->display(), keysym);
    if (code && !fBorrowed.count(code))
        return code;
    unsigned own = 0;
    bool shifted = false;
    if (findInKeymap(keysym, own, shifted, fSymsPerKeycode))
        return own;
    for (const auto &[lent, sym] : fBorrowed) {
        if (sym == keysym)
            return lent;
    }
    return borrowSpareKeycode(keysym);
}

X11InputInjector::ModifierClass X11InputInjector::classOfKeycode(unsigned keycode) const
{
    for (int c = 0; c < kClassCount; ++c) {
        if (keycode != 0 && (fModifierKeys[c][0] == keycode || fModifierKeys[c][1] == keycode))
            return static_cast<ModifierClass>(c);
    }
    return kNoClass;
}

void X11InputInjector::key(unsigned keycode, bool down)
{
    if (keycode == 0)
        return;
    if (!down && !fHeldKeys.count(keycode))
        return; // never release a key someone else holds
    if (down && fHeldKeys.insert(keycode).second)
        saveRecord(); // recorded before it goes down
    XTestFakeKeyEvent(fConnection->display(), keycode, down ? True : False, CurrentTime);
    if (!down) {
        fHeldKeys.erase(keycode);
        fRecordStale = true;
    }
}

void X11InputInjector::button(unsigned number, bool down)
{
    if (!down && !fHeldButtons.count(number))
        return;
    if (down && fHeldButtons.insert(number).second)
        saveRecord();
    XTestFakeButtonEvent(fConnection->display(), number, down ? True : False, CurrentTime);
    if (!down) {
        fHeldButtons.erase(number);
        fRecordStale = true;
    }
}

void X11InputInjector::moveTo(QPoint pos)
{
    const int x = std::clamp(pos.x(), kMinCoordinate, kMaxCoordinate);
    const int y = std::clamp(pos.y(), kMinCoordinate, kMaxCoordinate);
    Display *display = fConnection->display();
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
}

void X11InputInjector::syncModifiers(std::uint32_t flags, ModifierClass skip)
{
    // X keeps modifiers as held keys, not as flags of each event: press or
    // release modifier keys until the held set matches the event's flags.
    // Caps Lock is a toggle that its own key drives, so its flag needs nothing.
    const bool wanted[kClassCount] = {
        (flags & modifier::kShift) != 0,
        (flags & modifier::kCommand) != 0,
        (flags & modifier::kOption) != 0,
        (flags & modifier::kControl) != 0,
    };
    for (int c = 0; c < kClassCount; ++c) {
        if (c == skip)
            continue;
        const bool held = fHeldKeys.count(fModifierKeys[c][0]) || fHeldKeys.count(fModifierKeys[c][1]);
        if (wanted[c] && !held) {
            key(fModifierKeys[c][0], true);
        } else if (!wanted[c] && held) {
            key(fModifierKeys[c][0], false);
            key(fModifierKeys[c][1], false);
        }
    }
}

bool X11InputInjector::isButtonDown(MouseButton which)
{
    if (!connect())
        return false;
    Display *display = fConnection->display();
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask))
        return false;
    switch (which) {
    case MouseButton::Left:
        return mask & Button1Mask;
    case MouseButton::Center:
        return mask & Button2Mask;
    case MouseButton::Right:
        return mask & Button3Mask;
    }
    return false;
}

void X11InputInjector::postMouse(MouseEventType type, QPoint pos, MouseButton which, int clickCount,
                                 std::uint32_t flags)
{
    // X counts clicks in the receiving client from the timing of presses.
    (void)clickCount;
    if (type == MouseEventType::Null || !connect())
        return;
    syncModifiers(flags, kNoClass);
    moveTo(pos);
    const unsigned other = which == MouseButton::Right ? kButtonRight
                           : which == MouseButton::Left ? kButtonLeft
                                                        : kButtonMiddle;
    switch (type) {
    case MouseEventType::LeftDown:
        button(kButtonLeft, true);
        break;
    case MouseEventType::LeftUp:
        button(kButtonLeft, false);
        break;
    case MouseEventType::RightDown:
        button(kButtonRight, true);
        break;
    case MouseEventType::RightUp:
        button(kButtonRight, false);
        break;
    case MouseEventType::OtherDown:
        button(other, true);
        break;
    case MouseEventType::OtherUp:
        button(other, false);
        break;
    default:
        break; // a move: done above
    }
    flush();
}

void X11InputInjector::postKey(int keyCode, bool down, std::uint32_t flags)
{
    const KeySym keysym = keysymForKeyCode(keyCode);
    if (keysym == 0 || !connect())
        return;
    // A release goes where its press went: the keysym may have been lent
    // to another keycode in between.
    const auto pressed = fKeyPresses.find(keyCode);
    const unsigned code = !down && pressed != fKeyPresses.end() ? pressed->second : keycodeForKey(keysym);
    syncModifiers(flags, classOfKeycode(code));
    key(code, down);
    if (down && fHeldKeys.count(code))
        fKeyPresses[keyCode] = code;
    else if (!down)
        fKeyPresses.erase(keyCode);
    flush();
}

void X11InputInjector::postText(char16_t unit, bool down)
{
    if (!connect())
        return;
    if (!down) {
        auto it = fTextKeys.find(unit);
        if (it != fTextKeys.end()) {
            key(it->second, false);
            fTextKeys.erase(it);
            flush();
        }
        return;
    }
    char32_t codePoint = unit;
    if (isHighSurrogate(unit)) {
        fPendingHighSurrogate = unit;
        return;
    }
    if (isLowSurrogate(unit)) {
        if (!fPendingHighSurrogate)
            return;
        codePoint = 0x10000 + ((static_cast<char32_t>(fPendingHighSurrogate) - 0xD800) << 10)
                    + (static_cast<char32_t>(unit) - 0xDC00);
    }
    fPendingHighSurrogate = 0;
    const KeySym keysym = keysymForText(codePoint);
    if (keysym == 0)
        return;

    syncModifiers(0, kNoClass);
    unsigned code = 0;
    bool shifted = false;
    // The character's own key may be held by the Viewer: pressing it again
    // would type nothing and its release would let go of the Viewer's key,
    // so the character goes on a lent keycode, like one missing from the
    // keymap.
    if (!findInKeymap(keysym, code, shifted) || fHeldKeys.count(code)) {
        code = borrowSpareKeycode(keysym);
        shifted = false;
    }
    if (code == 0)
        return;
    KeySym lower = 0, upper = 0;
    XConvertCase(keysym, &lower, &upper);
    if (lower != upper && !fBorrowed.count(code)) {
        // Caps Lock turns the letter's case around: Shift turns it back.
        Display *display = fConnection->display();
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned mask = 0;
        if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask)
            && (mask & LockMask))
            shifted = !shifted;
    }
    const unsigned shiftKey = fModifierKeys[kShiftClass][0];
    if (shifted)
        key(shiftKey, true);
    key(code, true);
    if (shifted)
        key(shiftKey, false);
    fTextKeys[unit] = code;
    flush();
}

void X11InputInjector::postWheel(int notches)
{
    if (notches == 0 || !connect())
        return;
    syncModifiers(0, kNoClass);
    const unsigned number = notches > 0 ? kButtonWheelUp : kButtonWheelDown;
    const int clicks = std::min(std::abs(notches == std::numeric_limits<int>::min() ? notches + 1 : notches),
                                kMaxWheelNotchesPerEvent);
    for (int i = 0; i < clicks; ++i) {
        button(number, true);
        button(number, false);
    }
    flush();
}

double X11InputInjector::doubleClickInterval()
{
    return kDoubleClickIntervalSeconds;
}

void X11InputInjector::releaseAll()
{
    if (!fConnection || fConnection->isBroken())
        return;
    for (unsigned number : std::set<unsigned>(fHeldButtons))
        button(number, false);
    for (unsigned code : std::set<unsigned>(fHeldKeys))
        key(code, false);
    fTextKeys.clear();
    fKeyPresses.clear();
    fPendingHighSurrogate = 0;
    // Give borrowed keycodes their emptiness back.
    if (!fBorrowed.empty()) {
        std::vector<KeySym> none(static_cast<std::size_t>(fSymsPerKeycode), NoSymbol);
        for (const auto &[code, sym] : fBorrowed) {
            XChangeKeyboardMapping(fConnection->display(), static_cast<int>(code), fSymsPerKeycode, none.data(), 1);
            const std::size_t index = static_cast<std::size_t>(code - static_cast<unsigned>(fMinKeycode)) * static_cast<std::size_t>(fSymsPerKeycode);
            std::fill_n(fKeymap.begin() + static_cast<std::ptrdiff_t>(index), fSymsPerKeycode, NoSymbol);
        }
        fBorrowed.clear();
    }
    fConnection->clearError();
    fConnection->syncAndTakeError();
    saveRecord();
}

} // namespace kolvo::platform
