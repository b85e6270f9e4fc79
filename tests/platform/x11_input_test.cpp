// The X11 injector against a private Xvfb: a test window with the input
// focus sees the moves, clicks, keys (with the modifier mapping), typed text
// and wheel that the injector posts.

#include <gtest/gtest.h>

#include "platform/x11_backend.h"
#include "platform/x11_input_injector.h"

#include "x11_client.h"
#include "xvfb_server.h"

#include <X11/keysym.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

using namespace kolvo::platform;
using kolvo::test::X11Client;
using kolvo::test::XvfbServer;

namespace {

// Upper bound in milliseconds for each wait on the client's events. The server delivers injected
// input asynchronously, so every check polls for up to this long instead of reading once.
constexpr int kWaitMs = 3000;
// These are the events the test window selects. Without these masks the client would receive none
// of the key, button and motion events the tests look for.
constexpr long kInputMask =
    KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

// Each test gets its own Xvfb at 640x480, a client window that fills the screen and holds the
// focus, and an injector from a backend on the same display. The window sits at the origin, so its
// root coordinates equal screen coordinates.
class X11InputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!fServer.start(640, 480))
            GTEST_SKIP() << "Xvfb is not available";
        fClient = std::make_unique<X11Client>(fServer.displayName());
        ASSERT_NE(fClient->display(), nullptr);
        ASSERT_TRUE(fClient->showWindow(QRect(0, 0, 640, 480), 0x202020, kInputMask));
        fClient->focus();
        X11Options options;
        options.displayName = fServer.displayName();
        fBackend = std::make_shared<X11Backend>(options);
        fInjector = fBackend->createInputInjector();
        // Events produced by mapping and focusing the window are dropped here, so the waits in
        // each test see only what the injector posted.
        fClient->clearEvents();
    }

    // The injector is reset before the client. fServer is declared first, so it is destroyed after
    // every other member and the display outlives all connections to it.
    void TearDown() override
    {
        fInjector.reset();
        fClient.reset();
    }

    // Copies the first KeyPress of any key, modifiers included, into found. The result is what
    // X11Client::waitForEvent returns for that predicate within kWaitMs.
    bool waitForKeyPress(XEvent *found)
    {
        return fClient->waitForEvent(
            [&](const XEvent &e) {
                if (e.type != KeyPress)
                    return false;
                *found = e;
                return true;
            },
            kWaitMs);
    }

    // The next key press other than a modifier.
    bool waitForCharacterPress(XEvent *found)
    {
        return fClient->waitForEvent(
            [&](const XEvent &e) {
                // Index 0 looks up the key's unshifted keysym, and XLookupKeysym takes a non-const
                // pointer, hence the cast. Modifier presses are passed over, not returned.
                if (e.type != KeyPress || IsModifierKey(XLookupKeysym(const_cast<XKeyEvent *>(&e.xkey), 0)))
                    return false;
                *found = e;
                return true;
            },
            kWaitMs);
    }

    // found may be null when only the arrival matters, as in the waits for key releases.
    bool waitForType(int type, XEvent *found = nullptr)
    {
        return fClient->waitForEvent(
            [&](const XEvent &e) {
                if (e.type != type)
                    return false;
                if (found)
                    *found = e;
                return true;
            },
            kWaitMs);
    }

    // Reads the server's current key state, not the client's event history. XQueryKeymap fills 32
    // bytes with one bit per keycode: keycode 50 is bit 50 % 8 = 2 of byte 50 / 8 = 6. A keysym
    // with no keycode gives 0 and reads as up.
    bool keyIsDown(KeySym keysym)
    {
        char keys[32] = {};
        XQueryKeymap(fClient->display(), keys);
        const KeyCode code = XKeysymToKeycode(fClient->display(), keysym);
        return code && (keys[code / 8] & (1 << (code % 8)));
    }

    // Checks a raw keycode against X11Client::keysDown instead of the server keymap. This lets a
    // test tell one keycode from another when both carry the same keysym.
    bool keycodeIsDown(unsigned code)
    {
        const std::vector<int> down = fClient->keysDown();
        return std::find(down.begin(), down.end(), static_cast<int>(code)) != down.end();
    }

    XvfbServer fServer;
    std::unique_ptr<X11Client> fClient;
    std::shared_ptr<X11Backend> fBackend;
    std::unique_ptr<InputInjector> fInjector;
};

TEST(X11KeyTable, EveryKeyCodeTheDecoderProducesHasItsOwnKey)
{
    // The codes the Viewer's key table and the modifier handling can yield.
    const int codes[] = {51, 48, 71, 36, 57, 104, 53, 49, 116, 121, 119, 115, 123, 126, 124, 125, 117, 114,
                         29, 18, 19, 20, 21, 23, 22, 26, 28, 25,
                         0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6,
                         82, 83, 84, 85, 86, 87, 88, 89, 91, 92, 67, 69, 78, 65, 75,
                         122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90,
                         41, 24, 43, 27, 47, 44, 50, 33, 42, 30, 39,
                         56, 60, 55, 54, 58, 61, 59, 62};
    // set::insert reports a keysym already seen by returning false in .second, which flags two
    // codes that share a key.
    std::set<unsigned long> seen;
    for (int code : codes) {
        const unsigned long keysym = keysymForKeyCode(code);
        EXPECT_NE(keysym, 0u) << code;
        EXPECT_TRUE(seen.insert(keysym).second) << "two codes share the key of " << code;
    }
    // Codes outside the table, large or negative, give 0.
    EXPECT_EQ(keysymForKeyCode(8676), 0u);
    EXPECT_EQ(keysymForKeyCode(-1), 0u);
    // The four modifier codes map to the left Control, Super, Alt and Shift keysyms.
    EXPECT_EQ(keysymForKeyCode(55), static_cast<unsigned long>(XK_Control_L));
    EXPECT_EQ(keysymForKeyCode(59), static_cast<unsigned long>(XK_Super_L));
    EXPECT_EQ(keysymForKeyCode(58), static_cast<unsigned long>(XK_Alt_L));
    EXPECT_EQ(keysymForKeyCode(56), static_cast<unsigned long>(XK_Shift_L));
}

// Moves go to a centre point and to both corners of the 640x480 screen. Each must arrive as a
// MotionNotify whose root coordinates match exactly, and the predicate skips any motion that
// arrives on the way.
TEST_F(X11InputTest, MovesReachTheWindowAtThePosition)
{
    for (const QPoint pos : {QPoint(200, 150), QPoint(0, 0), QPoint(639, 479)}) {
        fInjector->postMouse(MouseEventType::Moved, pos, MouseButton::Left, 1, 0);
        XEvent motion;
        ASSERT_TRUE(fClient->waitForEvent(
            [&](const XEvent &e) {
                motion = e;
                return e.type == MotionNotify && e.xmotion.x_root == pos.x() && e.xmotion.y_root == pos.y();
            },
            kWaitMs))
            << pos.x() << "," << pos.y();
    }
    // Positions beyond the screen end at its edge instead of wrapping.
    fInjector->postMouse(MouseEventType::Moved, QPoint(100000, 70000), MouseButton::Left, 1, 0);
    // A move far outside the screen lands on the last pixel, 639,479, which is the width and
    // height minus one.
    ASSERT_TRUE(fClient->waitForEvent(
        [](const XEvent &e) { return e.type == MotionNotify && e.xmotion.x_root == 639 && e.xmotion.y_root == 479; },
        kWaitMs));
}

// One mouse button's case: the injector event types for press and release, the button they name,
// and the X core button number the events must report.
struct ClickCase
{
    const char *name;
    MouseEventType down;
    MouseEventType up;
    MouseButton button;
    // X numbers the buttons 1 for left, 2 for middle and 3 for right, as the instantiation below
    // gives them.
    unsigned xButton;
};

// Lets googletest print a case by its name in failure output instead of as raw bytes.
void PrintTo(const ClickCase &c, std::ostream *os)
{
    *os << c.name;
}

class X11ClickTest : public X11InputTest, public ::testing::WithParamInterface<ClickCase>
{
};

// Press and release go to different points, 30,40 and 31,41, so each event is checked for its own
// position. isButtonDown must follow the injector's held-button state between the two.
TEST_P(X11ClickTest, PressAndReleaseArriveWithTheButtonAndItsState)
{
    const ClickCase c = GetParam();
    fInjector->postMouse(c.down, QPoint(30, 40), c.button, 1, 0);
    XEvent press;
    ASSERT_TRUE(waitForType(ButtonPress, &press));
    EXPECT_EQ(press.xbutton.button, c.xButton);
    EXPECT_EQ(press.xbutton.x_root, 30);
    EXPECT_EQ(press.xbutton.y_root, 40);
    EXPECT_TRUE(fInjector->isButtonDown(c.button));
    fInjector->postMouse(c.up, QPoint(31, 41), c.button, 1, 0);
    XEvent release;
    ASSERT_TRUE(waitForType(ButtonRelease, &release));
    EXPECT_EQ(release.xbutton.button, c.xButton);
    EXPECT_EQ(release.xbutton.x_root, 31);
    EXPECT_FALSE(fInjector->isButtonDown(c.button));
}

// The name generator makes the cases appear as
// Buttons/X11ClickTest.PressAndReleaseArriveWithTheButtonAndItsState/Left and so on.
INSTANTIATE_TEST_SUITE_P(
    Buttons, X11ClickTest,
    ::testing::Values(ClickCase{"Left", MouseEventType::LeftDown, MouseEventType::LeftUp, MouseButton::Left, 1},
                      ClickCase{"Right", MouseEventType::RightDown, MouseEventType::RightUp, MouseButton::Right, 3},
                      ClickCase{"Center", MouseEventType::OtherDown, MouseEventType::OtherUp, MouseButton::Center, 2}),
    [](const ::testing::TestParamInfo<ClickCase> &info) { return std::string(info.param.name); });

// Each code is pressed and then released in turn. The press must look up, unshifted, as the paired
// keysym, and the release must arrive before the next code is posted.
TEST_F(X11InputTest, KeyCodesArriveAsTheirKeys)
{
    const std::pair<int, KeySym> keys[] = {
        {0, XK_a}, {8, XK_c}, {29, XK_0}, {36, XK_Return}, {123, XK_Left}, {122, XK_F1},
        {51, XK_BackSpace}, {50, XK_grave}, {105, XK_F13}, // F13 has no key on this server
    };
    for (const auto &[keyCode, keysym] : keys) {
        fInjector->postKey(keyCode, true, 0);
        XEvent press;
        ASSERT_TRUE(waitForKeyPress(&press)) << keyCode;
        EXPECT_EQ(XLookupKeysym(&press.xkey, 0), keysym) << keyCode;
        fInjector->postKey(keyCode, false, 0);
        ASSERT_TRUE(waitForType(KeyRelease)) << keyCode;
    }
    // A code without a key posts nothing.
    fClient->clearEvents();
    // Code 8676 has no key. If it posted anything, the first press seen after clearEvents would
    // not be the 'a' that code 0 posts right after it.
    fInjector->postKey(8676, true, 0);
    fInjector->postKey(0, true, 0);
    XEvent press;
    ASSERT_TRUE(waitForKeyPress(&press));
    EXPECT_EQ(XLookupKeysym(&press.xkey, 0), static_cast<KeySym>(XK_a));
}

// The keypad is checked with NumLock off and then on, and the same keysym and text are expected
// either way. The client's NumLock must end where setNumLock put it.
TEST_F(X11InputTest, KeypadDigitsAndDecimalWhateverNumLock)
{
    // The keypad rows of the key table: digits 0 to 9, then the decimal point.
    const int keypad[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92, 65};
    const KeySym expected[] = {XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5,
                               XK_KP_6, XK_KP_7, XK_KP_8, XK_KP_9, XK_KP_Decimal};
    for (const bool numLock : {false, true}) {
        ASSERT_TRUE(fClient->setNumLock(numLock));
        for (std::size_t i = 0; i < std::size(keypad); ++i) {
            fClient->clearEvents();
            fInjector->postKey(keypad[i], true, 0);
            XEvent press;
            ASSERT_TRUE(waitForKeyPress(&press)) << keypad[i];
            std::string text;
            EXPECT_EQ(X11Client::keysymOf(press, &text), expected[i]) << keypad[i] << " NumLock " << numLock;
            // For i below 10 the text is the digit '0' + i, so code 84 at i = 2 types "2". The
            // eleventh code, 65, types ".".
            EXPECT_EQ(text, i < 10 ? std::string(1, char('0' + i)) : std::string(".")) << keypad[i];
            fInjector->postKey(keypad[i], false, 0);
            ASSERT_TRUE(waitForType(KeyRelease)) << keypad[i];
            // Each release must leave the client seeing no key down.
            EXPECT_TRUE(fClient->keysDown().empty()) << keypad[i];
        }
        EXPECT_EQ(fClient->numLock(), numLock) << "the local user's NumLock changed";
    }
}

// Code 0 is the 'a' key. While it is held, typing 'a' must come through some other keycode so that
// the held key stays down.
TEST_F(X11InputTest, TextOfAHeldKeyIsTypedBesideIt)
{
    const KeyCode aKey = XKeysymToKeycode(fClient->display(), XK_a);
    fInjector->postKey(0, true, 0);
    XEvent held;
    ASSERT_TRUE(waitForKeyPress(&held));
    EXPECT_EQ(held.xkey.keycode, aKey);
    fInjector->postText(u'a', true);
    fInjector->postText(u'a', false);
    XEvent typed;
    ASSERT_TRUE(waitForKeyPress(&typed));
    std::string text;
    EXPECT_EQ(X11Client::keysymOf(typed, &text), static_cast<KeySym>(XK_a));
    EXPECT_EQ(text, "a");
    // The typed character uses a keycode other than the held one, and its release names that same
    // keycode.
    EXPECT_NE(typed.xkey.keycode, aKey);
    XEvent release;
    ASSERT_TRUE(waitForType(KeyRelease, &release));
    EXPECT_EQ(release.xkey.keycode, typed.xkey.keycode);
    EXPECT_TRUE(keycodeIsDown(aKey)) << "the held key was let go";

    // The key's release lets go of the key itself, and text then uses it.
    fInjector->postKey(0, false, 0);
    ASSERT_TRUE(waitForType(KeyRelease, &release));
    EXPECT_EQ(release.xkey.keycode, aKey);
    fInjector->postText(u'a', true);
    fInjector->postText(u'a', false);
    ASSERT_TRUE(waitForKeyPress(&typed));
    EXPECT_EQ(typed.xkey.keycode, aKey);
    ASSERT_TRUE(waitForType(KeyRelease));
    EXPECT_TRUE(fClient->keysDown().empty());
}

// keyCode and flag are what the injector is given. xMask is the X state bit the letter press must
// carry, and xKey is the keysym the modifier's own press must show.
struct ModifierCase
{
    const char *name;
    int keyCode;
    std::uint32_t flag;
    unsigned xMask;
    KeySym xKey;
};

void PrintTo(const ModifierCase &c, std::ostream *os)
{
    *os << c.name;
}

class X11ModifierTest : public X11InputTest, public ::testing::WithParamInterface<ModifierCase>
{
};

TEST_P(X11ModifierTest, ModifiersMapToTheirLinuxCounterparts)
{
    const ModifierCase c = GetParam();
    // The modifier key itself, then a letter carrying its flag.
    fInjector->postKey(c.keyCode, true, c.flag);
    XEvent modifierPress;
    ASSERT_TRUE(waitForKeyPress(&modifierPress));
    EXPECT_EQ(XLookupKeysym(&modifierPress.xkey, 0), c.xKey);
    // Code 8 is the 'c' key.
    fInjector->postKey(8, true, c.flag);
    XEvent letter;
    ASSERT_TRUE(waitForKeyPress(&letter));
    EXPECT_EQ(XLookupKeysym(&letter.xkey, 0), static_cast<KeySym>(XK_c));
    EXPECT_TRUE(letter.xkey.state & c.xMask) << std::hex << letter.xkey.state;
    fInjector->postKey(8, false, c.flag);
    // The modifier is released with flags 0. The wait matches its own keysym, so the earlier
    // release of 'c' is passed over.
    fInjector->postKey(c.keyCode, false, 0);
    ASSERT_TRUE(fClient->waitForEvent(
        [&](const XEvent &e) { return e.type == KeyRelease && XLookupKeysym(const_cast<XKeyEvent *>(&e.xkey), 0) == c.xKey; },
        kWaitMs));

    // A flag alone holds the modifier for the event, and its absence lets go.
    fInjector->postKey(8, true, c.flag);
    ASSERT_TRUE(fClient->waitForEvent(
        [&](const XEvent &e) { return e.type == KeyPress && XLookupKeysym(const_cast<XKeyEvent *>(&e.xkey), 0) == XK_c; },
        kWaitMs));
    // back() is the last recorded key press, the 'c' just matched. Its state must carry the mask
    // although no modifier key was posted this time.
    EXPECT_TRUE(fClient->events(KeyPress).back().xkey.state & c.xMask);
    // 'c' is released and pressed again with no flag. The next press must lack the mask, showing
    // the modifier held for the flagged event was let go.
    fInjector->postKey(8, false, 0);
    fInjector->postKey(8, true, 0);
    ASSERT_TRUE(waitForType(KeyRelease));
    XEvent plain;
    ASSERT_TRUE(waitForKeyPress(&plain));
    EXPECT_FALSE(plain.xkey.state & c.xMask) << std::hex << plain.xkey.state;
}

// Command maps to Control, Control to Super on Mod4, Option to Alt on Mod1, and Shift to Shift.
// The right Command key shares the Command flag but must press the right Control key.
INSTANTIATE_TEST_SUITE_P(
    Modifiers, X11ModifierTest,
    ::testing::Values(ModifierCase{"CommandIsControl", keycode::kCommand, modifier::kCommand, ControlMask, XK_Control_L},
                      ModifierCase{"ControlIsSuper", keycode::kControl, modifier::kControl, Mod4Mask, XK_Super_L},
                      ModifierCase{"OptionIsAlt", keycode::kOption, modifier::kOption, Mod1Mask, XK_Alt_L},
                      ModifierCase{"ShiftIsShift", keycode::kShift, modifier::kShift, ShiftMask, XK_Shift_L},
                      ModifierCase{"RightCommandIsControl", keycode::kRightCommand, modifier::kCommand, ControlMask,
                                   XK_Control_R}),
    [](const ::testing::TestParamInfo<ModifierCase> &info) { return std::string(info.param.name); });

// Each case posts every UTF-16 unit as a down and an up. The emoji is two units yet must give one
// character press with a single keysym.
TEST_F(X11InputTest, TypedTextArrivesAsTheCharacters)
{
    struct TextCase
    {
        std::u16string units;
        KeySym keysym;
        std::string ascii;
    };
    // 0x10020AC follows the X convention of 0x1000000 plus the Unicode code point for U+20AC, and
    // 0x101F600 is formed the same way for the emoji.
    const TextCase cases[] = {
        {u"a", XK_a, "a"},
        {u"A", XK_A, "A"},             // the shifted column of a key
        {u"\u00E9", XK_eacute, ""}, // not on the US layout: lent to a spare key
        {u"\u20AC", 0x10020AC, ""},
        {u"\U0001F600", 0x101F600, ""}, // a surrogate pair
        {u"\r", XK_Return, "\r"},
    };
    for (const TextCase &c : cases) {
        fClient->clearEvents();
        for (char16_t unit : c.units) {
            fInjector->postText(unit, true);
            fInjector->postText(unit, false);
        }
        XEvent press;
        ASSERT_TRUE(waitForCharacterPress(&press)) << std::hex << c.keysym;
        std::string text;
        EXPECT_EQ(X11Client::keysymOf(press, &text), c.keysym);
        // A case with empty ascii is checked by keysym only.
        if (!c.ascii.empty()) {
            EXPECT_EQ(text, c.ascii);
        }
        ASSERT_TRUE(waitForType(KeyRelease));
    }

    // Keys lent to characters get their emptiness back on close.
    fInjector.reset();
    Display *display = fClient->display();
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym *map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    ASSERT_NE(map, nullptr);
    for (int i = 0; i < (maxCode - minCode + 1) * perCode; ++i) {
        EXPECT_NE(map[i], static_cast<KeySym>(XK_eacute));
        EXPECT_NE(map[i], static_cast<KeySym>(0x101F600));
    }
    // The array from XGetKeyboardMapping belongs to the caller and is freed with XFree.
    XFree(map);
}

TEST_F(X11InputTest, WheelNotchesBecomeButtonClicks)
{
    // Positive notches scroll with button 4 and negative ones with button 5, one click per notch.
    // So 3 gives three button-4 clicks and -2 gives two button-5 clicks.
    const std::pair<int, unsigned> cases[] = {{3, 4u}, {-2, 5u}};
    for (const auto &[notches, xButton] : cases) {
        fClient->clearEvents();
        fInjector->postWheel(notches);
        int presses = 0;
        // Despite the variable's name, releases are counted, since a click is complete only then.
        // The wait's own result is ignored, and the EXPECT_EQ below reports the count.
        fClient->waitForEvent(
            [&](const XEvent &e) {
                if (e.type == ButtonRelease && e.xbutton.button == xButton)
                    ++presses;
                return presses == std::abs(notches);
            },
            kWaitMs);
        EXPECT_EQ(presses, std::abs(notches));
        // Every recorded press must use the same button as the releases.
        for (const XEvent &e : fClient->events(ButtonPress))
            EXPECT_EQ(e.xbutton.button, xButton);
    }
    // A huge amount is cut to the per-event bound.
    fClient->clearEvents();
    // The bound is kMaxWheelNotchesPerEvent clicks, so 1000000 notches must yield exactly that
    // many releases.
    fInjector->postWheel(1000000);
    int releases = 0;
    fClient->waitForEvent(
        [&](const XEvent &e) {
            if (e.type == ButtonRelease)
                ++releases;
            return releases == kMaxWheelNotchesPerEvent;
        },
        kWaitMs);
    // A further 200 ms wait, with a predicate that never matches, lets any surplus clicks arrive.
    // The count below then catches more clicks than the bound as well as fewer.
    fClient->waitForEvent([](const XEvent &) { return false; }, 200);
    EXPECT_EQ(static_cast<int>(fClient->events(ButtonRelease).size()), kMaxWheelNotchesPerEvent);
}

// Shift is held as a key, 'a' is held with the Shift and Command flags (Command holds Control_L),
// and the left button is down with the same flags. Destroying the injector must release all three
// keys and the button.
TEST_F(X11InputTest, ClosingReleasesEverythingHeld)
{
    fInjector->postKey(keycode::kShift, true, modifier::kShift);
    fInjector->postKey(0, true, modifier::kShift | modifier::kCommand);
    fInjector->postMouse(MouseEventType::LeftDown, QPoint(10, 10), MouseButton::Left, 1,
                         modifier::kShift | modifier::kCommand);
    ASSERT_TRUE(waitForType(ButtonPress));
    EXPECT_TRUE(keyIsDown(XK_Shift_L));
    EXPECT_TRUE(keyIsDown(XK_Control_L));
    EXPECT_TRUE(keyIsDown(XK_a));
    fInjector.reset();
    ASSERT_TRUE(waitForType(ButtonRelease));
    // A round trip on the client's connection before the key map is read.
    XSync(fClient->display(), False);
    EXPECT_FALSE(keyIsDown(XK_Shift_L));
    EXPECT_FALSE(keyIsDown(XK_Control_L));
    EXPECT_FALSE(keyIsDown(XK_a));
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The pointer's button mask from the server must no longer show button 1.
    XQueryPointer(fClient->display(), DefaultRootWindow(fClient->display()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_FALSE(mask & Button1Mask);
}

// On the working display both permissions are granted and the double-click interval is 0.4. A
// backend for ":4095", where this test starts no server, reports no permissions and empty bounds.
// Its stream fails to start without calling the handler, and its injector takes input without
// holding any button.
TEST_F(X11InputTest, PermissionsAreGrantedWhereTheDisplayWorks)
{
    EXPECT_TRUE(fBackend->isPermitted(Permission::ScreenCapture));
    EXPECT_TRUE(fBackend->isPermitted(Permission::Accessibility));
    EXPECT_DOUBLE_EQ(fInjector->doubleClickInterval(), 0.4);
    X11Options nowhere;
    nowhere.displayName = ":4095";
    X11Backend missing(nowhere);
    EXPECT_FALSE(missing.isPermitted(Permission::ScreenCapture));
    EXPECT_FALSE(missing.isPermitted(Permission::Accessibility));
    EXPECT_TRUE(missing.mainDisplayBounds().isEmpty());
    bool called = false;
    auto stream = missing.createDisplayStream(
        [&](FrameStatus, const DisplaySurface *, const std::vector<QRect> &) { called = true; });
    EXPECT_FALSE(stream->start());
    EXPECT_FALSE(stream->isRunning());
    EXPECT_FALSE(called);
    auto injector = missing.createInputInjector();
    injector->postKey(0, true, 0);
    EXPECT_FALSE(injector->isButtonDown(MouseButton::Left));
}

} // namespace
