#include "screen/input_translator.h"

#include "common/local_endpoint.h"
#include "common/tick_count.h"
#include "platform/platform_backend.h"
#include "screen/key_mapper.h"
#include "screen/screen_log.h"

#include <QFile>
#include <QPoint>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kolvo::screen {

namespace {

using platform::MouseButton;
using platform::MouseEventType;

// Windows codes of the keys the keyboard handler settles itself.
namespace vk {
constexpr qint32 kShift = 16;
constexpr qint32 kControl = 17;
constexpr qint32 kAlt = 18;
constexpr qint32 kInsert = 45;
constexpr qint32 kLeftWindows = 91;
constexpr qint32 kRightWindows = 92;
constexpr qint32 kLeftShift = 160;
constexpr qint32 kRightShift = 161;
constexpr qint32 kLeftControl = 162;
constexpr qint32 kRightControl = 163;
constexpr qint32 kLeftAlt = 164;
constexpr qint32 kRightAlt = 165;
} // namespace vk

// extent * position / kPositionScale, rounded half away from zero. The
// position is the peer's uint32 and is never clamped: the product needs 64
// bits, and the result is kept within int instead of wrapping.
int scalePosition(std::int64_t extent, quint32 position)
{
    const std::int64_t product = extent * static_cast<std::int64_t>(position);
    const std::int64_t half = kPositionScale / 2;
    const std::int64_t scaled = product >= 0 ? (product + half) / kPositionScale
                                             : -((-product + half) / kPositionScale);
    return static_cast<int>(std::clamp<std::int64_t>(scaled, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

} // namespace

bool prepareInputInjection()
{
    QString error;
    if (!TLocalEndpoint::ensureDirectory(&error)) {
        qCWarning(lcScreen) << "input is injected without a record of held keys:" << error;
        platform::setInputRecordFolder({});
        return false;
    }
    platform::setInputRecordFolder(QFile::encodeName(TLocalEndpoint::directory()).toStdString());
    return platform::releaseLeftoverInput();
}

InputTranslator::InputTranslator(platform::InputInjector &injector, Clock clock)
    : fInjector(injector)
    , fClock(clock ? std::move(clock) : Clock(&TTickCount::getTickCount))
{
}

bool InputTranslator::processInput(qint32 type, qint32 a, quint32 x, quint32 y, qint32 flags)
{
    switch (type) {
    case TMyInputEvent::TypeMouse:
        processMouseInput(x, y, flags);
        return true;
    case TMyInputEvent::TypeKey:
    case TMyInputEvent::TypeKeyAlt:
        processKeyboardInput(a, flags);
        return false;
    case TMyInputEvent::TypeWheel:
        processWheelInput(flags);
        return false;
    default:
        return false;
    }
}

void InputTranslator::processMouseInput(quint32 x, quint32 y, qint32 flags)
{
    const QRect bounds = platform::mainDisplayBounds();
    const std::int64_t left = bounds.x();
    const std::int64_t top = bounds.y();
    const std::int64_t right = left + bounds.width();
    const std::int64_t bottom = top + bounds.height();
    const int px = scalePosition(right - left, x);
    const int py = scalePosition(bottom - top, y);

    MouseEventType type = MouseEventType::Null;
    if (flags & mouseFlag::kRightUp)
        type = MouseEventType::RightUp;
    else if (flags & mouseFlag::kRightDown)
        type = MouseEventType::RightDown;
    else if (flags & mouseFlag::kMiddleUp)
        type = MouseEventType::OtherUp;
    else if (flags & mouseFlag::kMiddleDown)
        type = MouseEventType::OtherDown;
    else if (flags & mouseFlag::kLeftUp)
        type = MouseEventType::LeftUp;
    else if (flags & mouseFlag::kLeftDown)
        type = MouseEventType::LeftDown;
    else if (flags & mouseFlag::kMove) {
        if (fInjector.isButtonDown(MouseButton::Right))
            type = MouseEventType::RightDragged;
        else if (fInjector.isButtonDown(MouseButton::Left))
            type = MouseEventType::LeftDragged;
        else
            type = MouseEventType::Moved;
    }

    int button = kLeft;
    if (flags & (mouseFlag::kRightUp | mouseFlag::kRightDown))
        button = kRight;
    else if (flags & (mouseFlag::kMiddleDown | mouseFlag::kMiddleUp))
        button = kCenter;

    if (flags & (mouseFlag::kRightDown | mouseFlag::kMiddleDown | mouseFlag::kLeftDown))
        countClick(px, py, button);
    fLastButton = button;

    const MouseButton which = button == kRight    ? MouseButton::Right
                              : button == kCenter ? MouseButton::Center
                                                  : MouseButton::Left;
    fInjector.postMouse(type, QPoint(px, py), which, fClickCount, modifierFlags());
}

void InputTranslator::countClick(int px, int py, int button)
{
    const qint64 interval = std::llround(fInjector.doubleClickInterval() * 1000.0);
    const qint64 now = fClock();
    // Differences truncated to whole pixels before squaring, as the click
    // tolerance is meant; squared in floating point, which cannot overflow.
    const double dx = std::trunc(px - fLastClickX);
    const double dy = std::trunc(py - fLastClickY);
    const double distance = std::sqrt(dx * dx + dy * dy);
    if (fHadClick && now - fLastClickTime <= interval && distance <= kMaxClickDistance && button == fLastButton) {
        ++fClickCount;
    } else {
        fClickCount = 1;
        fLastClickX = px;
        fLastClickY = py;
    }
    fLastClickTime = now;
    fHadClick = true;
}

void InputTranslator::processKeyboardInput(qint32 a, qint32 flags)
{
    const bool down = (flags & keyFlag::kKeyUp) == 0;
    if (flags & keyFlag::kUnicode) {
        if (!down)
            return;
        const char16_t unit = static_cast<char16_t>(static_cast<quint32>(a) & 0xFFFFu);
        fInjector.postText(unit, true);
        fInjector.postText(unit, false);
        return;
    }

    int keyCode = keyboard::kNoKeyCode;
    switch (a) {
    case vk::kInsert:
        return;
    case vk::kShift:
    case vk::kLeftShift:
        keyCode = platform::keycode::kShift;
        break;
    case vk::kRightShift:
        keyCode = platform::keycode::kRightShift;
        break;
    case vk::kControl:
    case vk::kLeftControl:
        keyCode = platform::keycode::kCommand;
        break;
    case vk::kRightControl:
        keyCode = platform::keycode::kRightCommand;
        break;
    case vk::kAlt:
    case vk::kLeftAlt:
        keyCode = platform::keycode::kOption;
        break;
    case vk::kRightAlt:
        keyCode = platform::keycode::kRightOption;
        break;
    case vk::kLeftWindows:
        keyCode = platform::keycode::kControl;
        break;
    case vk::kRightWindows:
        keyCode = platform::keycode::kRightControl;
        break;
    default:
        keyCode = keyboard::mapWindowsVKToMacOSKeyCode(a);
        if (keyCode == keyboard::kNoKeyCode)
            return;
        if (keyCode == platform::keycode::kCapsLock && down)
            fCapsLock = !fCapsLock;
        break;
    }

    switch (keyCode) {
    case platform::keycode::kCommand:
    case platform::keycode::kRightCommand:
        fCommandDown = down;
        break;
    case platform::keycode::kShift:
    case platform::keycode::kRightShift:
        fShiftDown = down;
        break;
    case platform::keycode::kOption:
    case platform::keycode::kRightOption:
        fOptionDown = down;
        break;
    case platform::keycode::kControl:
    case platform::keycode::kRightControl:
        fControlDown = down;
        break;
    default:
        break;
    }
    fInjector.postKey(keyCode, down, modifierFlags());
}

void InputTranslator::processWheelInput(qint32 flags)
{
    // Clients here scroll as far for one wheel click as for a notch of a
    // mouse wheel, so a notch of the Viewer's wheel is one click. Fine-grained
    // wheels send parts of a notch: they add up across records, and a record
    // without a whole notch still posts its (empty) wheel event. Summed in 64
    // bits: the record's amount may be any int32.
    const qint64 total = qint64(fWheelRemainder) + flags;
    fWheelRemainder = qint32(total % kWheelAmountPerNotch);
    fInjector.postWheel(int(total / kWheelAmountPerNotch));
}

std::uint32_t InputTranslator::modifierFlags() const
{
    std::uint32_t result = 0;
    if (fShiftDown)
        result |= platform::modifier::kShift;
    if (fControlDown)
        result |= platform::modifier::kControl;
    if (fOptionDown)
        result |= platform::modifier::kOption;
    if (fCommandDown)
        result |= platform::modifier::kCommand;
    if (fCapsLock)
        result |= platform::modifier::kCapsLock;
    return result;
}

} // namespace kolvo::screen
