/*
 * Wraps Qt's base64 and hash routines: empty input gives an empty result without calling Qt, and a
 * digest hashes the text's UTF-16LE bytes, then writes them out as hex.
 */
#include "common/hash_utils.h"

#include "common/utf16le_bytes.h"

QString THashUtils::DataToBase64(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return QString();
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray THashUtils::Base64ToData(const QString &text)
{
    if (text.isEmpty())
        return QByteArray();
    return QByteArray::fromBase64(text.toUtf8());
}

QString THashUtils::hashAsUtf16(const QString &text, QCryptographicHash::Algorithm algorithm)
{
    // So "ab" is digested as its four UTF-16LE bytes.
    const QByteArray digest = QCryptographicHash::hash(kolvo::utf16LeBytes(text), algorithm);
    return QString::fromLatin1(digest.toHex());
}

QString THashUtils::sha512(const QString &text)
{
    return hashAsUtf16(text, QCryptographicHash::Sha512);
}
