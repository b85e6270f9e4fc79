/*
 * Static helpers with no shared state. String lists go out as a BOM-prefixed UTF-16LE block, sized
 * by stringListUtf16Size before writeStringListUtf16 fills it in place, and come back through
 * parseStringListUtf16, which detects the encoding and checks a memory bound before splitting
 * lines. Relix IDs are random digit groups plus a position-weighted mod-11 check digit, and
 * normalizeRelix/decorateRelix strip and restore their grouping. The remaining helpers generate
 * and vet passwords and map bit depths and pixel codes to QImage formats.
 */
#include "common/common_utils.h"

#include "common/secure_random.h"
#include "common/utf16le_bytes.h"

#include <limits>
#include <utility>

QByteArray TCommonUtils::stringToUtf16ByteArray(QString text)
{
    return kolvo::utf16LeBytes(text);
}

QString TCommonUtils::utf16ByteArrayToString(const QByteArray &bytes)
{
    // An empty input gives a non-null empty string, not a null QString.
    if (bytes.isEmpty())
        return QStringLiteral("");
    return kolvo::utf16LeText(bytes.constData(), bytes.size());
}

bool TCommonUtils::isByteArrayEqual(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && a == b;
}

QByteArray TCommonUtils::saveTextAsStringListUtf16(const QList<QString> &list)
{
    // Texts shared many times over can add up to more than one block can
    // hold; such a list has no block.
    const qint64 size = stringListUtf16Size(list);
    // The size is checked before allocating, since a QByteArray's size is an int.
    if (size > MaxStringListBlockBytes)
        return QByteArray();
    QByteArray block(int(size), Qt::Uninitialized);
    writeStringListUtf16(list, block.data());
    return block;
}

qint64 TCommonUtils::stringListUtf16Size(const QList<QString> &list)
{
    if (list.isEmpty())
        return 0;
    // Two bytes of mark, then per string two bytes per code unit plus four for "\r\n". For
    // example, {"ab"} needs 2 + 2*(2+2) = 10 bytes.
    qint64 bytes = 2;
    for (const QString &s : list)
        bytes += 2 * (qint64(s.size()) + 2);
    return bytes;
}

char *TCommonUtils::writeStringListUtf16(const QList<QString> &list, char *at)
{
    if (list.isEmpty())
        return at;
    *at++ = '\xff';
    *at++ = '\xfe';
    static const QString lineEnd = QStringLiteral("\r\n");
    for (const QString &s : list)
        at = kolvo::putUtf16Le(lineEnd, kolvo::putUtf16Le(s, at));
    return at;
}

QList<QString> TCommonUtils::parseStringListUtf16(const QByteArray &block)
{
    QList<QString> list;
    parseStringListUtf16(block, std::numeric_limits<qint64>::max(), list);
    return list;
}

bool TCommonUtils::parseStringListUtf16(const QByteArray &block, qint64 bound, QList<QString> &list)
{
    list.clear();
    if (block.isEmpty())
        return true;
    QString text;
    if (block.startsWith("\xff\xfe")) {
        text = kolvo::utf16LeText(block.constData() + 2, block.size() - 2);
    } else if (block.startsWith("\xfe\xff")) {
        QByteArray swapped = block.mid(2);
        char *p = swapped.data();
        for (int i = 0; i + 1 < swapped.size(); i += 2)
            std::swap(p[i], p[i + 1]);
        text = kolvo::utf16LeText(swapped.constData(), swapped.size());
    } else if (block.startsWith("\xef\xbb\xbf")) {
        text = QString::fromUtf8(block.constData() + 3, block.size() - 3);
    } else {
        // Without a mark, the whole block is read as UTF-8.
        text = QString::fromUtf8(block);
    }
    // Counts lines the way the loop below splits them: one per "\n", plus one for an unterminated
    // tail. "a\r\nb" gives 2, "a\r\n" gives 1 and empty text gives 0.
    const qint64 lines = text.count(QLatin1Char('\n')) + (text.endsWith(QLatin1Char('\n')) || text.isEmpty() ? 0 : 1);
    // Dividing the remaining bound, instead of multiplying lines by 64, keeps the test from
    // overflowing. For example, a 100-byte block with a bound of 1000 allows up to 900 / 64 = 14
    // lines.
    if (lines > (bound - qint64(block.size())) / StringListEntryOverheadBytes)
        return false;
    list.reserve(int(lines));
    int start = 0;
    while (start < text.size()) {
        int end = text.indexOf(QLatin1Char('\n'), start);
        const int next = end < 0 ? text.size() : end + 1;
        if (end < 0)
            end = text.size();
        else if (end > start && text.at(end - 1) == QLatin1Char('\r'))
            --end;
        list.append(text.mid(start, end - start));
        start = next;
    }
    return true;
}

TCommonUtils::TVclPixelFormat TCommonUtils::intToPixelFormat(int bitsPerPixel)
{
    switch (bitsPerPixel) {
    // Any other depth, 32 and 0 included, maps to pf32bit.
    case 1: return pf1bit;
    case 4: return pf4bit;
    case 8: return pf8bit;
    case 15: return pf15bit;
    case 16: return pf16bit;
    case 24: return pf24bit;
    default: return pf32bit;
    }
}

QImage::Format TCommonUtils::vclPixelFormatToQImageFormat(TVclPixelFormat format)
{
    switch (format) {
    case pf1bit: return QImage::Format_Mono;
    // 4-bit and 8-bit both become Indexed8; pf24bit, pf32bit, pfDevice and pfCustom all fall to
    // RGB888.
    case pf4bit:
    case pf8bit: return QImage::Format_Indexed8;
    case pf15bit: return QImage::Format_RGB555;
    case pf16bit: return QImage::Format_RGB16;
    default: return QImage::Format_RGB888;
    }
}

QString TCommonUtils::includeTrailingPathDelimiter(QString path)
{
    if (path.endsWith(QLatin1Char('/')))
        return path;
    return path + QLatin1Char('/');
}

namespace {

// The value of an ASCII digit, else -1 (other Unicode digits do not count).
int asciiDigit(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') ? int(u - '0') : -1;
}

} // namespace

QString TCommonUtils::generateCheckDigit(QString digits)
{
    const QString text = digits.trimmed();
    if (text.isEmpty())
        return QString();
    qint64 sum = 0;
    // Weights run from 1 by position. For "12" the sum is 1*1 + 2*2 = 5, giving "5"; a remainder
    // of 10 gives "10", and right(1) keeps "0".
    for (int i = 0; i < text.size(); ++i) {
        const int d = asciiDigit(text.at(i));
        if (d < 0)
            return QString();
        sum += qint64(i + 1) * d;
    }
    const QString r = QString::number(sum % 11);
    return r.right(1);
}

QString TCommonUtils::normalizeRelix(const QString &text)
{
    QString s = text.trimmed().toUpper();
    // Only these separators are removed; any other character stays and makes decorateRelix return
    // the text as given.
    for (const QChar c : {QLatin1Char(' '), QLatin1Char('-'), QLatin1Char(';'), QLatin1Char(':'),
                          QLatin1Char('"'), QLatin1Char('\'')})
        s.remove(c);
    return s;
}

bool TCommonUtils::isDigitString(const QString &text)
{
    if (text.trimmed().isEmpty())
        return false;
    for (const QChar c : text) {
        // QChar::isDigit also accepts non-ASCII decimal digits, unlike asciiDigit.
        if (!c.isDigit())
            return false;
    }
    return true;
}

bool TCommonUtils::isPasswordSecure(QString password)
{
    if (password.trimmed().isEmpty())
        return false;
    // Rejects one character repeated throughout, such as "7777" or "aaaa".
    if (password.count(password.at(0)) == password.size())
        return false;
    // Only passwords that begin with an ASCII digit are tested for runs; any other is accepted
    // here.
    const int first = asciiDigit(password.at(0));
    if (first < 0)
        return true;
    bool rising = true;
    bool falling = true;
    // A non-digit gives -1, which never equals first + i (at least 1) but could equal first - i,
    // hence the d >= 0 test. "1234" and "4321" are rejected; "8901" passes because 9 is not
    // followed by 10. The loop stops once both flags are false.
    for (int i = 1; i < password.size() && (rising || falling); ++i) {
        const int d = asciiDigit(password.at(i));
        rising = rising && d == first + i;
        falling = falling && d >= 0 && d == first - i;
    }
    return !(rising || falling);
}

QString TCommonUtils::generateNewPassword(bool complex)
{
    if (!complex)
        return QString::number(TSecureRandom::range(1000, 9998));
    // Removing the braces and hyphens of the UUID text leaves only its hex digits.
    QString uuid = TSecureRandom::uuidText();
    uuid.remove(QLatin1Char('{'));
    uuid.remove(QLatin1Char('}'));
    uuid.remove(QLatin1Char('-'));
    return uuid;
}

QString TCommonUtils::generateRelix(QString separator)
{
    const int g1 = TSecureRandom::range(100, 999);
    const int g2 = TSecureRandom::range(100, 999);
    const int g3 = TSecureRandom::range(100, 999);
    const int g4 = TSecureRandom::range(10, 99);
    const QString s1 = QString::number(g1);
    const QString s2 = QString::number(g2);
    const QString s3 = QString::number(g3);
    const QString s4 = QString::number(g4);
    // The ranges start at 100 and 10, so every group keeps its width and the ID has 3+3+3+2 digits
    // plus the check digit, twelve in all.
    const QString check = generateCheckDigit(s1 + s2 + s3 + s4);
    return s1 + separator + s2 + separator + s3 + separator + s4 + separator + check;
}

QString TCommonUtils::decorateRelix(const QString &text)
{
    QString s = normalizeRelix(text);
    // Only texts that normalize to 9 or 12 digits are regrouped, and the groups come from
    // position, not from the separators that were removed. "123 456 789" becomes "123-456-789";
    // anything else comes back unnormalized.
    if ((s.size() != 9 && s.size() != 12) || !isDigitString(s))
        return text;
    s.insert(3, QLatin1Char('-'));
    s.insert(7, QLatin1Char('-'));
    // Nine digits plus two hyphens make 11 characters, so only a twelve-digit text (now 14) gets
    // the third hyphen, as in "123-456-789-012".
    if (s.size() > 11)
        s.insert(11, QLatin1Char('-'));
    return s;
}

QString TCommonUtils::generateIpcIdWork()
{
    return QString::number(TSecureRandom::word64());
}
