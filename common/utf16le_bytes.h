#pragma once
// UTF-16LE byte form of a text: two bytes per code unit, low byte first, no
// byte-order mark. Kept byte-exact (lone surrogates pass through unchanged),
// which a codec-based conversion would not guarantee.

#include <QByteArray>
#include <QString>

namespace kolvo {

// Writes text's 2 * size() bytes at at; the end of what it wrote.
inline char *putUtf16Le(const QString &text, char *at)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        *at++ = static_cast<char>(u & 0xff);
        *at++ = static_cast<char>(u >> 8);
    }
    return at;
}

inline QByteArray utf16LeBytes(const QString &text)
{
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    putUtf16Le(text, bytes.data());
    return bytes;
}

// size / 2 code units; an odd last byte is ignored.
inline QString utf16LeText(const char *data, int size)
{
    const int units = size / 2;
    QString text(units, Qt::Uninitialized);
    QChar *out = text.data();
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    for (int i = 0; i < units; ++i)
        out[i] = QChar(static_cast<ushort>(in[2 * i] | (in[2 * i + 1] << 8)));
    return text;
}

} // namespace kolvo
