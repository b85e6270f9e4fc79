/*
 * Pins the Base64 and digest helpers. DataToBase64 writes standard padded Base64 on one line.
 * Base64ToData skips line breaks and spaces and accepts missing padding. hashAsUtf16 and sha512
 * hash the UTF-16 little-endian bytes of a string and return lowercase hex.
 */
#include "common/hash_utils.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

TEST(HashUtils, Base64Encoding)
{
    struct Case { QByteArray bytes; const char *text; };
    // Three input bytes make four characters, and a shorter tail is padded with one or two '='.
    // The bytes 00 ff fe show the '/' and '+' of the standard alphabet.
    const Case cases[] = {
        {QByteArray("abc"), "YWJj"},
        {QByteArray("ab"), "YWI="},
        {QByteArray("a"), "YQ=="},
        {QByteArray::fromHex("00fffe"), "AP/+"},
        {QByteArray(), ""},
        {QByteArray(""), ""},
        // No line breaks however long the data is.
        {QByteArray(90, 'x'), "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
                              "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(THashUtils::DataToBase64(c.bytes), QString::fromLatin1(c.text));
        EXPECT_EQ(THashUtils::Base64ToData(QString::fromLatin1(c.text)), c.bytes.isNull() ? QByteArray("") : c.bytes);
    }
    EXPECT_TRUE(THashUtils::DataToBase64(QByteArray()).isEmpty());
}

TEST(HashUtils, Base64DecodingIsLenient)
{
    struct Case { const char *text; QByteArray bytes; };
    // Line feeds, CR LF and surrounding spaces are skipped, and "YQ" decodes without its "=="
    // padding. Text with no valid characters gives an empty result rather than an error.
    const Case cases[] = {
        {"YW\nJj", QByteArray("abc")},
        {"YW\r\nJj\n", QByteArray("abc")},
        {" YWJj ", QByteArray("abc")},
        {"YWJj", QByteArray("abc")},
        {"YQ", QByteArray("a")},
        {"", QByteArray()},
        {"!!!", QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(THashUtils::Base64ToData(QString::fromLatin1(c.text)), c.bytes);
    }
}

TEST(HashUtils, DigestsAreTakenOverUtf16LittleEndianBytes)
{
    struct Case { QString text; QCryptographicHash::Algorithm algorithm; const char *hex; };
    // An empty QString hashes zero bytes, and the euro sign hashes the two bytes ac 20.
    const Case cases[] = {
        // The bytes 61 00 62 00 63 00 64 00, not the four bytes of "abcd".
        {QStringLiteral("abcd"), QCryptographicHash::Sha512,
         "b09b6ba7452d6fd247f05658f3eda1b372875d1ff8b6facb1ebfb9d089cb336220852576e02608be01af0ba4353ee014374b74c7b480e9c0b96264605af77fdb"},
        {QString(), QCryptographicHash::Sha512,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {QStringLiteral("abc"), QCryptographicHash::Sha256,
         "13e228567e8249fce53337f25d7970de3bd68ab2653424c7b8f9fd05e33caedf"},
        {QStringLiteral("abc"), QCryptographicHash::Sha1, "9f04f41a848514162050e3d68c1a7abb441dc2b5"},
        {QStringLiteral("\u20ac"), QCryptographicHash::Sha256,
         "d5bedfc82c6715481a4eefdfa5cf5e92e24b396425c06d4cff40ee966ebc9411"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(THashUtils::hashAsUtf16(c.text, c.algorithm), QString::fromLatin1(c.hex));
    }
    // sha512 is expected to equal hashAsUtf16 with SHA-512.
    EXPECT_EQ(THashUtils::sha512(QStringLiteral("abcd")), QString::fromLatin1(cases[0].hex));
    EXPECT_EQ(THashUtils::sha512(QString()), QString::fromLatin1(cases[1].hex));
    // The UTF-8 digest of "abcd" is something else.
    EXPECT_NE(THashUtils::sha512(QStringLiteral("abcd")),
              QString::fromLatin1(QCryptographicHash::hash("abcd", QCryptographicHash::Sha512).toHex()));
    const QString pin = THashUtils::sha512(QStringLiteral("1234"));
    // 64 digest bytes at two hex digits each give 128 characters, all lowercase.
    EXPECT_EQ(pin.size(), 128);
    EXPECT_EQ(pin, pin.toLower());
}
