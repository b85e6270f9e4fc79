#pragma once
// Turns the Viewer's mouse, keyboard and wheel records into events of the
// platform's input injector, keeping the click count, the modifier state and
// the wheel's part of a notch between records. One translator belongs to the
// input thread of one control session, like the injector it drives; nothing
// here is shared.

#include "platform/input_injector.h"
#include "screen/input_event.h"

#include <QtGlobal>

#include <cstdint>
#include <functional>

namespace kolvo::screen {

// Bits of flags in a mouse record.
namespace mouseFlag {
constexpr qint32 kMove = 0x01;
constexpr qint32 kLeftDown = 0x02;
constexpr qint32 kLeftUp = 0x04;
constexpr qint32 kRightDown = 0x08;
constexpr qint32 kRightUp = 0x10;
constexpr qint32 kMiddleDown = 0x20;
constexpr qint32 kMiddleUp = 0x40;
} // namespace mouseFlag

// Bits of flags in a keyboard record.
namespace keyFlag {
constexpr qint32 kKeyUp = 0x02;
constexpr qint32 kUnicode = 0x04; // a carries a UTF-16 code unit
} // namespace keyFlag

// Mouse positions travel as 0..kPositionScale across the main display.
constexpr std::int64_t kPositionScale = 65535;
// A wheel record's amount per notch of the Viewer's wheel.
constexpr qint32 kWheelAmountPerNotch = 120;
// Farthest a press may lie from the one before to count as a further click.
constexpr double kMaxClickDistance = 1.4143135623730951;

// Readies input injection in this process before its first injector is
// made: injectors keep their record of what they hold and lend in the
// per-user runtime folder, and what injectors of killed workers left held or
// lent is let go now. False when that folder cannot be had (input then works
// without a record) or the display cannot be reached.
bool prepareInputInjection();

class InputTranslator
{
public:
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    // clock defaults to the process's monotonic tick.
    explicit InputTranslator(platform::InputInjector &injector, Clock clock = {});

    // One record, its fields as they travel. True when it was a mouse record:
    // the caller then wakes the screen capture, which looks for changes at
    // once. Types other than mouse, keyboard and wheel do nothing.
    bool processInput(qint32 type, qint32 a, quint32 x, quint32 y, qint32 flags);
    bool processInput(const TMyInputEvent &e) { return processInput(e.type, e.a, e.x, e.y, e.flags); }

private:
    // The mouse buttons as click counting compares them.
    enum Button { kLeft = 0, kRight = 1, kCenter = 2 };

    void processMouseInput(quint32 x, quint32 y, qint32 flags);
    void processKeyboardInput(qint32 a, qint32 flags);
    void processWheelInput(qint32 flags);
    void countClick(int px, int py, int button);
    std::uint32_t modifierFlags() const;

    platform::InputInjector &fInjector;
    Clock fClock;

    int fClickCount = 1;
    int fLastButton = kLeft;
    double fLastClickX = 0;
    double fLastClickY = 0;
    // Monotonic time of the last press; none yet at first, so that a press
    // soon after the process started is never taken for a second click.
    qint64 fLastClickTime = 0;
    bool fHadClick = false;
    bool fShiftDown = false;
    bool fControlDown = false;
    bool fOptionDown = false;
    bool fCommandDown = false;
    bool fCapsLock = false;
    // Wheel amount short of a whole notch, counted toward the next record;
    // always less than a notch either way.
    qint32 fWheelRemainder = 0;
};

} // namespace kolvo::screen
