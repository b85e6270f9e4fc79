#include "common/global_const.h"

#include <QRegularExpression>

QByteArray GlobalConst::buildSimpleCryptKey()
{
    // Kept as two masked halves so that the key never stands as one run of
    // bytes in the binary; agent passwords stored by one build are readable
    // only by a build with the same halves.
    static const unsigned char a[32] = {
        0x3b, 0x91, 0xc4, 0x27, 0x5e, 0x0d, 0xa8, 0x73, 0x19, 0xe6, 0x42, 0xbf, 0x8a, 0x35, 0xd0, 0x6c,
        0xf1, 0x24, 0x97, 0x5a, 0x0e, 0xc3, 0x68, 0xbd, 0x21, 0x7f, 0xe4, 0x09, 0x96, 0x4b, 0x3c, 0xd2};
    static const unsigned char b[32] = {
        0x5f, 0xe2, 0x07, 0x9c, 0x31, 0x7a, 0x4d, 0x18, 0xc6, 0x2b, 0x93, 0x60, 0x1e, 0xd7, 0x84, 0x3a,
        0x6d, 0xb9, 0x02, 0xef, 0x57, 0x14, 0xa1, 0x7e, 0x8c, 0x45, 0x33, 0xda, 0x69, 0x0f, 0xb6, 0x28};
    QByteArray key(32, Qt::Uninitialized);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<char>(a[i] ^ b[i]);
    return key;
}

bool GlobalConst::storeKey(QByteArray &key, QString &error)
{
    const QByteArray raw = qgetenv(StoreKeyVariable);
    if (raw.isEmpty()) {
        key = SimpleCryptKey;
        return true;
    }
    static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    const QString text = QString::fromLatin1(raw).trimmed();
    if (!hex64.match(text).hasMatch()) {
        error = QStringLiteral("%1 must hold exactly 64 hexadecimal digits (a 32-byte key).")
                    .arg(QLatin1String(StoreKeyVariable));
        return false;
    }
    key = QByteArray::fromHex(text.toLatin1());
    return true;
}
