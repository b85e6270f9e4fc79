#include "input_records.h"

#include "viewer_wire.h"

namespace kolvo::viewer::input {

namespace {

qint32 downFlag(Button button)
{
    return button == Button::Left ? LeftDown : button == Button::Right ? RightDown : MiddleDown;
}

qint32 upFlag(Button button)
{
    return button == Button::Left ? LeftUp : button == Button::Right ? RightUp : MiddleUp;
}

} // namespace

QByteArray record(qint32 type, qint32 a, quint32 x, quint32 y, qint32 flags)
{
    return wire::int32LE(type) + wire::int32LE(a) + wire::int32LE(static_cast<qint32>(x))
           + wire::int32LE(static_cast<qint32>(y)) + wire::int32LE(flags);
}

QByteArray move(quint32 x, quint32 y)
{
    return record(TypeMouse, 0, x, y, MouseMove);
}

QByteArray buttonDown(quint32 x, quint32 y, Button button)
{
    return record(TypeMouse, 0, x, y, downFlag(button));
}

QByteArray buttonUp(quint32 x, quint32 y, Button button)
{
    return record(TypeMouse, 0, x, y, upFlag(button));
}

QByteArray click(quint32 x, quint32 y, Button button)
{
    return buttonDown(x, y, button) + buttonUp(x, y, button);
}

QByteArray keyDown(qint32 windowsVK)
{
    return record(TypeKey, windowsVK, 0, 0, 0);
}

QByteArray keyUp(qint32 windowsVK)
{
    return record(TypeKey, windowsVK, 0, 0, KeyUp);
}

QByteArray key(qint32 windowsVK)
{
    return keyDown(windowsVK) + keyUp(windowsVK);
}

QByteArray text(const QString &text)
{
    QByteArray out;
    for (const QChar unit : text)
        out += record(TypeKey, unit.unicode(), 0, 0, KeyUnicode);
    return out;
}

QByteArray wheel(qint32 amount)
{
    return record(TypeWheel, 0, 0, 0, amount);
}

} // namespace kolvo::viewer::input
