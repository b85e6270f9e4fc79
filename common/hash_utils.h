#pragma once
// Base64 (the byte encoding of the XML record form) and hexadecimal digests
// of texts. Digests are taken over the text's UTF-16LE bytes, so a text of
// four characters is digested as eight bytes.

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

class THashUtils
{
public:
    THashUtils() = delete;

    // Standard alphabet with "=" padding and no line breaks; "" for empty data.
    static QString DataToBase64(const QByteArray &bytes);
    // Lenient: characters outside the alphabet are skipped; never fails.
    static QByteArray Base64ToData(const QString &text);

    // Lower-case hexadecimal digest of the UTF-16LE bytes of text.
    static QString hashAsUtf16(const QString &text, QCryptographicHash::Algorithm algorithm);
    // hashAsUtf16 with SHA-512: 128 lower-case hexadecimal characters.
    static QString sha512(const QString &text);
};
