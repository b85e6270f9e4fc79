#pragma once
// Posts mouse, keyboard, typed-text and wheel events into the desktop session
// as if they came from local devices. Key codes are the virtual key codes the
// input decoder produces (the ones of the Viewer's key table); modifier flags
// are the decoder's flag bits below. One injector belongs to one thread.

#include <QPoint>

#include <cstdint>

namespace kolvo::platform {

enum class MouseEventType {
    Null,
    LeftDown,
    LeftUp,
    RightDown,
    RightUp,
    OtherDown,
    OtherUp,
    Moved,
    LeftDragged,
    RightDragged,
};

enum class MouseButton { Left, Right, Center };

// Modifier flag bits carried by mouse and keyboard events.
namespace modifier {
constexpr std::uint32_t kCapsLock = 0x10000;
constexpr std::uint32_t kShift = 0x20000;
constexpr std::uint32_t kControl = 0x40000;
constexpr std::uint32_t kOption = 0x80000;
constexpr std::uint32_t kCommand = 0x100000;
} // namespace modifier

// Key codes of the modifier keys. On X11, Command acts as Control, Control as
// Super, Option as Alt and Shift as Shift.
namespace keycode {
constexpr int kRightCommand = 54;
constexpr int kCommand = 55;
constexpr int kShift = 56;
constexpr int kCapsLock = 57;
constexpr int kOption = 58;
constexpr int kControl = 59;
constexpr int kRightShift = 60;
constexpr int kRightOption = 61;
constexpr int kRightControl = 62;
} // namespace keycode

// Wheel notches posted for one wheel event at most; a larger amount from a
// peer is cut to this instead of flooding the session with clicks.
constexpr int kMaxWheelNotchesPerEvent = 100;

class InputInjector
{
public:
    // Releases every key and button this injector still holds.
    virtual ~InputInjector() = default;

    // Whether the button is down in the session right now (whoever pressed it).
    virtual bool isButtonDown(MouseButton button) = 0;

    // One mouse event at pos (pixels of the main display). clickCount is the
    // click state of the event; flags are the modifier flags it carries.
    virtual void postMouse(MouseEventType type, QPoint pos, MouseButton button, int clickCount,
                           std::uint32_t flags) = 0;

    // A key press or release by key code; codes without a key do nothing.
    virtual void postKey(int keyCode, bool down, std::uint32_t flags) = 0;

    // One UTF-16 code unit typed as text, without modifier flags; a press
    // types it, the matching release ends it. A surrogate pair arrives as two
    // presses.
    virtual void postText(char16_t unit, bool down) = 0;

    // Wheel notches, each one click of a wheel as the session's clients know
    // it: positive away from the user (content moves down), negative toward
    // the user; no modifier flags.
    virtual void postWheel(int notches) = 0;

    // The session's double-click interval in seconds.
    virtual double doubleClickInterval() = 0;

    // Lets go of every key and button this injector holds.
    virtual void releaseAll() = 0;
};

} // namespace kolvo::platform
