#pragma once
// Password hashing with scrypt (OpenSSL's key derivation) and the program's
// fixed salt. One hash needs 16 MiB of working memory.

#include <QByteArray>
#include <QString>

class TSCrypt
{
public:
    static constexpr int CostN = 16384;
    static constexpr int BlockSizeR = 8;
    static constexpr int ParallelP = 1;
    static constexpr int HashLength = 64;

    // The fixed salt of every password hash.
    static inline const QString Default_Salt = QStringLiteral("tzq_lock_7315");

    TSCrypt() = delete;

    // scrypt of password and salt into keyLength bytes. False when any step
    // fails; out is then unchanged.
    static bool scryptLowLevel(const QByteArray &password, const QByteArray &salt, int N, int r, int p,
                               int keyLength, QByteArray &out);
    // The 64-byte hash of password's UTF-8 bytes under Default_Salt.
    static bool scrypt(const QString &password, QByteArray &out);
};
