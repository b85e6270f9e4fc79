#pragma once
// Small conversions and generators that every role shares: UTF-16LE text and
// string lists, the Relix ID, access passwords, pixel-format codes, folder
// paths and endpoint ids. Every random value comes from the kernel's secure
// generator.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

#include <limits>

class TCommonUtils
{
public:
    // Pixel-format codes as the Viewer and the frame records carry them.
    enum TVclPixelFormat : quint8 {
        pfDevice = 0,
        pf1bit = 1,
        pf4bit = 2,
        pf8bit = 3,
        pf15bit = 4,
        pf16bit = 5,
        pf24bit = 6,
        pf32bit = 7,
        pfCustom = 8,
    };

    // Two bytes per code unit, low byte first, no byte-order mark.
    static QByteArray stringToUtf16ByteArray(QString text);
    // size / 2 code units; an odd last byte is ignored.
    static QString utf16ByteArrayToString(const QByteArray &bytes);
    static bool isByteArrayEqual(const QByteArray &a, const QByteArray &b);

    // FF FE, then every string followed by "\r\n", all UTF-16LE; an empty
    // list gives an empty block. A string holding a line break cannot travel.
    // A list whose block would pass MaxStringListBlockBytes (the most a
    // QByteArray holds) gives an empty block too.
    static QByteArray saveTextAsStringListUtf16(const QList<QString> &list);
    static constexpr qint64 MaxStringListBlockBytes = std::numeric_limits<int>::max() - 64;
    // The size of that block, and the block written at at (which has room
    // for it) without copies of the strings on their way: the end of what
    // was written.
    static qint64 stringListUtf16Size(const QList<QString> &list);
    static char *writeStringListUtf16(const QList<QString> &list, char *at);
    // Every line, empty ones included; the encoding comes from the
    // byte-order mark (FF FE little-endian, FE FF big-endian), else UTF-8.
    static QList<QString> parseStringListUtf16(const QByteArray &block);
    // What a held line costs beyond its characters (list slot, string
    // header, allocation), counted against a caller's bound so that a block
    // of empty lines cannot make a list many times the block's size.
    static constexpr int StringListEntryOverheadBytes = 64;
    // The same lines, when the block's size plus StringListEntryOverheadBytes
    // per line stays within bound; otherwise false with list empty.
    static bool parseStringListUtf16(const QByteArray &block, qint64 bound, QList<QString> &list);

    static TVclPixelFormat intToPixelFormat(int bitsPerPixel);
    static QImage::Format vclPixelFormatToQImageFormat(TVclPixelFormat format);

    static QString includeTrailingPathDelimiter(QString path);

    // One character: (sum of position x digit) mod 11, last decimal digit;
    // "" for an empty text or one with a character that is no ASCII digit.
    static QString generateCheckDigit(QString digits);
    static QString normalizeRelix(const QString &text);
    static bool isDigitString(const QString &text);
    static bool isPasswordSecure(QString password);
    // Four digits from 1000 to 9998, or 32 lower-case hex digits when complex.
    static QString generateNewPassword(bool complex);
    // Groups 100-999, 100-999, 100-999, 10-99 and the check digit.
    static QString generateRelix(QString separator);
    // Nine or twelve digits in groups of three joined by "-"; anything else as given.
    static QString decorateRelix(const QString &text);
    // One random 64-bit value in unsigned decimal.
    static QString generateIpcIdWork();

    TCommonUtils() = delete;
};
