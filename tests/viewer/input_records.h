#pragma once
// The test Viewer's input records: the 20-byte little-endian records
// {int32 type, int32 a, uint32 x, uint32 y, int32 flags} that a Viewer sends
// for the mouse, the keyboard, typed text and the wheel. Positions are
// 0..65535 across and down the main display. Builders return whole records,
// several back to back where one action takes more than one.

#include <QByteArray>
#include <QSize>
#include <QString>

namespace kolvo::viewer::input {

constexpr int RecordSize = 20;

enum RecordType : qint32 {
    TypeMouse = 1,
    TypeKey = 2,
    TypeWheel = 6,
};

enum MouseFlag : qint32 {
    MouseMove = 0x01,
    LeftDown = 0x02,
    LeftUp = 0x04,
    RightDown = 0x08,
    RightUp = 0x10,
    MiddleDown = 0x20,
    MiddleUp = 0x40,
};

enum KeyFlag : qint32 {
    KeyUp = 0x02,
    KeyUnicode = 0x04,
};

enum class Button { Left, Right, Middle };

// One record, fields as given.
QByteArray record(qint32 type, qint32 a, quint32 x, quint32 y, qint32 flags);

QByteArray move(quint32 x, quint32 y);
// A press and a release of button at (x, y).
QByteArray click(quint32 x, quint32 y, Button button = Button::Left);
QByteArray buttonDown(quint32 x, quint32 y, Button button = Button::Left);
QByteArray buttonUp(quint32 x, quint32 y, Button button = Button::Left);

// Windows virtual-key codes.
QByteArray keyDown(qint32 windowsVK);
QByteArray keyUp(qint32 windowsVK);
// A press and a release.
QByteArray key(qint32 windowsVK);

// One key-press record with the Unicode flag per UTF-16 code unit of text
// (a character outside the BMP is its two surrogates).
QByteArray text(const QString &text);

// Wheel amount: 120 is one notch away from the user, -120 one toward.
QByteArray wheel(qint32 amount);

// The record position (0..65535) of a pixel on a screen size pixels long.
quint32 position(int pixel, int size);

// One action word of the test Viewer's "input" command, appended to records:
// move:X,Y  click:X,Y[,right|middle]  down:X,Y[,BUTTON]  up:X,Y[,BUTTON]
// key:VK  keydown:VK  keyup:VK  text:TEXT  wheel:AMOUNT, or a raw record in
// 40 hexadecimal digits. X and Y are pixels of a screen of that size. False
// when the word is none of these.
bool appendAction(const QString &word, const QSize &screen, QByteArray &records);

} // namespace kolvo::viewer::input
