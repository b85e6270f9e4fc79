/*
 * Builds 20-byte input records by joining five little-endian int32 fields, with helpers for mouse
 * buttons, keys, typed text and the wheel, and turns the test Viewer's action words into those
 * records. appendAction maps pixel coordinates into the 0..65535 record range with position before
 * it builds mouse records, then appends the bytes for the action to the caller's buffer.
 */
#include "input_records.h"

#include "viewer_wire.h"

#include <QStringList>

namespace kolvo::viewer::input {

namespace {

qint32 downFlag(Button button)
{
    // Any button that is not Left or Right gets the middle-button flags.
    return button == Button::Left ? LeftDown : button == Button::Right ? RightDown : MiddleDown;
}

qint32 upFlag(Button button)
{
    return button == Button::Left ? LeftUp : button == Button::Right ? RightUp : MiddleUp;
}

} // namespace

// x and y go out bit for bit as int32, so values above INT32_MAX keep their bytes.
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

// Scales pixel to 65536ths of size, rounds to nearest and caps the result at 65535. For example,
// pixel 960 of 1920 gives (960*65536+960)/1920 = 32768, and the last pixel, 1919, gives 65502. A
// size or pixel of zero or below gives 0.
quint32 position(int pixel, int size)
{
    if (size <= 0 || pixel <= 0)
        return 0;
    return quint32(qMin<qint64>((qint64(pixel) * 65536 + size / 2) / size, 65535));
}

bool appendAction(const QString &word, const QSize &screen, QByteArray &records)
{
    const QString name = word.section(QLatin1Char(':'), 0, 0);
    const QString value = word.section(QLatin1Char(':'), 1);
    // A word with no colon is read as a raw record. fromHex skips characters that are not hex
    // digits, so the word must hex-encode back to itself and come to exactly 20 bytes.
    if (!word.contains(QLatin1Char(':'))) {
        const QByteArray raw = QByteArray::fromHex(word.toLatin1());
        if (raw.size() != RecordSize || raw.toHex() != word.toLower().toLatin1())
            return false;
        records += raw;
        return true;
    }
    // section(':', 1) keeps everything after the first colon, so the text may itself hold colons
    // and commas.
    if (name == QLatin1String("text")) {
        records += text(value);
        return true;
    }
    const QStringList parts = value.split(QLatin1Char(','));
    bool okX = false, okY = false;
    const int a = parts.value(0).toInt(&okX);
    if (name == QLatin1String("key") || name == QLatin1String("keydown") || name == QLatin1String("keyup")
        || name == QLatin1String("wheel")) {
        // Key and wheel words take exactly one integer.
        if (!okX || parts.size() != 1)
            return false;
        records += name == QLatin1String("key") ? key(a)
                   : name == QLatin1String("keydown") ? keyDown(a)
                   : name == QLatin1String("keyup")   ? keyUp(a)
                                                      : wheel(a);
        return true;
    }
    const int y = parts.value(1).toInt(&okY);
    // The button is left when no third part is given.
    const QString buttonName = parts.value(2, QStringLiteral("left"));
    const Button button = buttonName == QLatin1String("right")    ? Button::Right
                          : buttonName == QLatin1String("middle") ? Button::Middle
                                                                  : Button::Left;
    // A third part that names none of left, right or middle maps to Left but is not "left", and
    // this check rejects it.
    if (!okX || !okY || parts.size() > 3
        || (buttonName != QLatin1String("left") && button == Button::Left))
        return false;
    const quint32 px = position(a, screen.width());
    const quint32 py = position(y, screen.height());
    // move takes no button part; with one it falls through to the final false.
    if (name == QLatin1String("move") && parts.size() == 2)
        records += move(px, py);
    else if (name == QLatin1String("click"))
        records += click(px, py, button);
    else if (name == QLatin1String("down"))
        records += buttonDown(px, py, button);
    else if (name == QLatin1String("up"))
        records += buttonUp(px, py, button);
    else
        return false;
    return true;
}

} // namespace kolvo::viewer::input
