/*
 * Runs table-driven checks on TCommonUtils' static helpers. These cover check digits and the
 * 12-digit Relix ids built on them, Relix normalisation and display, digit strings, password rules
 * and generators, UTF-16 string-list blocks, byte conversions, and pixel-format and path mapping.
 * Each case table pairs an input with its expected output and streams the input into the failure
 * message. The generator tests draw thousands of values to check shape, spread and uniqueness,
 * while the rest map fixed inputs to outputs.
 */
#include "common/common_utils.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <set>

namespace {

// The cases fit a weighted sum: each digit times its 1-based position, taken mod 11, with a
// remainder of 10 written as 0. For "99" that is 9 * 1 + 9 * 2 = 27, and 27 mod 11 = 5. Input is
// trimmed first, and input that is empty or holds anything but ASCII digits gives an empty string.
TEST(CommonUtils, CheckDigitRule)
{
    struct Case {
        const char *digits;
        const char *check;
    };
    const Case cases[] = {
        {"12345678901", "0"},    // sum 296, remainder 10 -> last digit 0
        {" 12345678901 ", "0"},  // trimmed first
        {"55512345678", "1"},    // sum 342
        {"1", "1"},
        {"0", "0"},
        {"00000000000", "0"},
        {"9", "9"},
        {"99", "5"},             // 9 + 18 = 27
        {"10000000000", "1"},
        {"00000000001", "0"},    // 11 mod 11
        {"99999999999", "0"},    // 9 * 66 = 594 = 54 * 11
        {"", ""},
        {"   ", ""},
        {"12a4", ""},
        {"12 34", ""},
        {"\u0661\u0662", ""},    // Arabic-Indic digits are not ASCII
    };
    for (const Case &c : cases)
        EXPECT_EQ(TCommonUtils::generateCheckDigit(QString::fromUtf8(c.digits)),
                  QString::fromLatin1(c.check))
            << c.digits;
}

// Each of 2000 ids has 12 digits, no zero at positions 0, 3, 6 or 9, and ends with the check digit
// of its first 11. Fewer than ten repeats are allowed across the draw.
TEST(CommonUtils, GeneratedRelixIdsAreWellFormed)
{
    std::set<QString> seen;
    for (int n = 0; n < 2000; ++n) {
        const QString id = TCommonUtils::generateRelix(QString());
        ASSERT_EQ(id.size(), 12) << id.toStdString();
        ASSERT_TRUE(TCommonUtils::isDigitString(id));
        for (int at : {0, 3, 6, 9})
            EXPECT_NE(id.at(at), QLatin1Char('0')) << id.toStdString();
        EXPECT_EQ(id.right(1), TCommonUtils::generateCheckDigit(id.left(11)));
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 1990u);

    // With a separator the id splits into groups of 3-3-3-2-1, the last group being the check
    // digit.
    const QString sep = TCommonUtils::generateRelix(QStringLiteral("-"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9]\\d\\d-[1-9]\\d\\d-[1-9]\\d\\d-[1-9]\\d-\\d$"))
                    .match(sep).hasMatch())
        << sep.toStdString();
}

// Normalising removes spaces, colons, dashes, semicolons and quotes and upper-cases letters. The
// display form puts a dash after every three characters when 9 or 12 digits remain once separators
// are stripped. Other lengths, and text with letters, come back as given.
TEST(CommonUtils, RelixNormalisationAndDisplay)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case normal[] = {
        {" ab:c ", "ABC"},
        {"555 123-456;781", "555123456781"},
        {"'1\"2'", "12"},
        {"", ""},
    };
    for (const Case &c : normal)
        EXPECT_EQ(TCommonUtils::normalizeRelix(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;

    const Case display[] = {
        {"555 123-456;781", "555-123-456-781"},
        {"555123456781", "555-123-456-781"},
        {"123456789", "123-456-789"},
        {" 123-456-789 ", "123-456-789"},
        {"12345", "12345"},
        {"abc-def-ghi", "abc-def-ghi"},
        {"1234567890", "1234567890"},
        {"", ""},
    };
    for (const Case &c : display)
        EXPECT_EQ(TCommonUtils::decorateRelix(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// Any Unicode decimal digit counts, Arabic-Indic ones included, unlike the ASCII-only check digit.
// Empty input, or any space, makes the result false.
TEST(CommonUtils, DigitStrings)
{
    EXPECT_TRUE(TCommonUtils::isDigitString(QStringLiteral("0123")));
    EXPECT_TRUE(TCommonUtils::isDigitString(QStringLiteral("\u0661\u0662")));
    EXPECT_FALSE(TCommonUtils::isDigitString(QStringLiteral("")));
    EXPECT_FALSE(TCommonUtils::isDigitString(QStringLiteral("  ")));
    EXPECT_FALSE(TCommonUtils::isDigitString(QStringLiteral(" 12")));
    EXPECT_FALSE(TCommonUtils::isDigitString(QStringLiteral("12 ")));
    EXPECT_FALSE(TCommonUtils::isDigitString(QStringLiteral("1a")));
}

// The cases treat a password as weak when it is empty, one character, one repeated character, or
// wholly a run of digits rising or falling by one. The run must cover the whole text: "7890" wraps
// from 9 to 0 and "1234a" ends in a letter, so both pass.
TEST(CommonUtils, PasswordStrength)
{
    struct Case {
        const char *password;
        bool secure;
    };
    const Case cases[] = {
        {"", false},
        {"   ", false},
        {"a", false},
        {"7", false},
        {"zzzz", false},
        {"0123", false},       // rising from 0
        {"123456789", false},
        {"9876", false},       // falling run of four
        {"10", false},         // falling run of two
        {"7890", true},        // wraps from 9 to 0
        {"1235", true},        // one digit out of the run
        {"a123", true},
        {"12 3", true},
        {" 123", true},
        {"1234a", true},       // a run followed by another character
        {"\u0661\u0662\u0663", true},
        {"hunter2", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TCommonUtils::isPasswordSecure(QString::fromUtf8(c.password)), c.secure)
            << "'" << c.password << "'";
}

// Short passwords are 4-digit numbers from 1000 to 9998. Over 5000 draws the lowest must fall
// below 1100 and the highest above 9900, so the draw spans nearly the whole range. The long form
// is 32 lowercase hex digits, and endpoint ids are up to 20 decimal digits that parse as an
// unsigned long long.
TEST(CommonUtils, NewPasswordsAndEndpointIds)
{
    int low = 10000, high = 0;
    for (int n = 0; n < 5000; ++n) {
        const QString p = TCommonUtils::generateNewPassword(false);
        ASSERT_EQ(p.size(), 4);
        const int v = p.toInt();
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_GE(low, 1000);
    EXPECT_LE(high, 9998);
    EXPECT_LT(low, 1100);
    EXPECT_GT(high, 9900);

    const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    const QString a = TCommonUtils::generateNewPassword(true);
    const QString b = TCommonUtils::generateNewPassword(true);
    EXPECT_TRUE(hex32.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);

    const QRegularExpression decimal(QStringLiteral("^[0-9]{1,20}$"));
    const QString id1 = TCommonUtils::generateIpcIdWork();
    const QString id2 = TCommonUtils::generateIpcIdWork();
    EXPECT_TRUE(decimal.match(id1).hasMatch()) << id1.toStdString();
    bool ok = false;
    id1.toULongLong(&ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(id1, id2);
}

// One text shared many times over adds up to more than a block can hold:
// no block, and nothing allocated for one.
TEST(CommonUtils, Utf16StringListPastTheLargestBlockHasNoBlock)
{
    // Each copy adds 32 Mi characters, which is 64 MiB in UTF-16. The list grows until its
    // measured size first exceeds MaxStringListBlockBytes, so removing one copy brings it back
    // within the bound.
    const QString large(32 * 1024 * 1024, QLatin1Char('x'));
    QList<QString> list;
    while (TCommonUtils::stringListUtf16Size(list) <= TCommonUtils::MaxStringListBlockBytes)
        list.append(large);
    EXPECT_TRUE(TCommonUtils::saveTextAsStringListUtf16(list).isEmpty());
    list.removeLast();
    EXPECT_LE(TCommonUtils::stringListUtf16Size(list), TCommonUtils::MaxStringListBlockBytes);
}

TEST(CommonUtils, Utf16StringListBytes)
{
    // An empty list saves to an empty block, and an empty block parses to an empty list.
    EXPECT_TRUE(TCommonUtils::saveTextAsStringListUtf16({}).isEmpty());
    EXPECT_TRUE(TCommonUtils::parseStringListUtf16(QByteArray()).isEmpty());

    const QByteArray expected("\xff\xfe\x61\x00\x0d\x00\x0a\x00\x0d\x00\x0a\x00", 12);
    const QList<QString> two{QStringLiteral("a"), QString()};
    EXPECT_EQ(TCommonUtils::saveTextAsStringListUtf16(two), expected);
    EXPECT_EQ(TCommonUtils::parseStringListUtf16(expected), two);

    const QList<QString> mixed{QStringLiteral("C:\\dir"), QString(), QStringLiteral("\u00e9\u4e2d\U0001F600"),
                               QStringLiteral(" x ")};
    // A saved list parses back to the same strings, with empty ones and a surrogate pair included.
    EXPECT_EQ(TCommonUtils::parseStringListUtf16(TCommonUtils::saveTextAsStringListUtf16(mixed)), mixed);

    struct Case {
        QByteArray block;
        QList<QString> lines;
    };
    // Parsing also accepts 8-bit text split at either kind of line break, blocks opening with a
    // byte-order mark, and a mark with nothing after it. A final odd byte is dropped.
    const Case cases[] = {
        {QByteArray("one\ntwo\r\n\nthree"), {"one", "two", "", "three"}},
        {QByteArray("\xef\xbb\xbfx\r\n"), {"x"}},
        {QByteArray("\xfe\xff\x00\x62\x00\x0a", 6), {"b"}},
        {QByteArray("\xff\xfe", 2), {}},
        {QByteArray("\xff\xfe\x61\x00\x0a", 5), {"a"}}, // odd last byte ignored
    };
    for (const Case &c : cases)
        EXPECT_EQ(TCommonUtils::parseStringListUtf16(c.block), c.lines) << c.block.toHex().constData();
}

TEST(CommonUtils, Utf16Strings)
{
    // Conversion writes two bytes per UTF-16 unit, low byte first, with no mark. Reading drops a
    // trailing odd byte, and empty input gives an empty but non-null string.
    EXPECT_EQ(TCommonUtils::stringToUtf16ByteArray(QStringLiteral("A\u00e9\u4e2d")),
              QByteArray("\x41\x00\xe9\x00\x2d\x4e", 6));
    EXPECT_TRUE(TCommonUtils::stringToUtf16ByteArray(QString()).isEmpty());
    EXPECT_EQ(TCommonUtils::utf16ByteArrayToString(QByteArray("\x41\x00\x42", 3)), QStringLiteral("A"));
    EXPECT_EQ(TCommonUtils::utf16ByteArrayToString(QByteArray()), QString());
    EXPECT_FALSE(TCommonUtils::utf16ByteArrayToString(QByteArray()).isNull());

    // A null array and an empty one compare equal, while a trailing NUL byte makes two arrays
    // differ.
    EXPECT_TRUE(TCommonUtils::isByteArrayEqual(QByteArray(), QByteArray("")));
    EXPECT_TRUE(TCommonUtils::isByteArrayEqual(QByteArray("ab"), QByteArray("ab")));
    EXPECT_FALSE(TCommonUtils::isByteArrayEqual(QByteArray("ab"), QByteArray("ab\0", 3)));
    EXPECT_FALSE(TCommonUtils::isByteArrayEqual(QByteArray("ab"), QByteArray("ac")));
}

TEST(CommonUtils, PixelFormatsAndPaths)
{
    // Bit depths 1, 4, 8, 15, 16, 24 and 32 map to 1 through 7 in order, and any other depth maps
    // to 7.
    const std::pair<int, int> depths[] = {{1, 1}, {4, 2}, {8, 3}, {15, 4}, {16, 5},
                                          {24, 6}, {32, 7}, {0, 7}, {2, 7}, {-1, 7}};
    for (const auto &d : depths)
        EXPECT_EQ(int(TCommonUtils::intToPixelFormat(d.first)), d.second) << d.first;

    // Value 0 and values past 8 fall back to Format_RGB888, as do 6 to 8.
    const std::pair<int, QImage::Format> formats[] = {
        {0, QImage::Format_RGB888},       {1, QImage::Format_Mono},
        {2, QImage::Format_Indexed8},     {3, QImage::Format_Indexed8},
        {4, QImage::Format_RGB555},       {5, QImage::Format_RGB16},
        {6, QImage::Format_RGB888},       {7, QImage::Format_RGB888},
        {8, QImage::Format_RGB888},       {200, QImage::Format_RGB888},
    };
    for (const auto &f : formats)
        EXPECT_EQ(TCommonUtils::vclPixelFormatToQImageFormat(
                      static_cast<TCommonUtils::TVclPixelFormat>(f.first)),
                  f.second)
            << f.first;

    // A '/' is appended unless the path already ends in one. So an empty path becomes "/", and a
    // path ending in a backslash still gets a '/'.
    EXPECT_EQ(TCommonUtils::includeTrailingPathDelimiter(QString()), QStringLiteral("/"));
    EXPECT_EQ(TCommonUtils::includeTrailingPathDelimiter(QStringLiteral("/a/b/")), QStringLiteral("/a/b/"));
    EXPECT_EQ(TCommonUtils::includeTrailingPathDelimiter(QStringLiteral("/a/b")), QStringLiteral("/a/b/"));
    EXPECT_EQ(TCommonUtils::includeTrailingPathDelimiter(QStringLiteral("C:\\x\\")), QStringLiteral("C:\\x\\/"));
}

} // namespace
