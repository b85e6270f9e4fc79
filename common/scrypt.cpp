/*
 * Hashes passwords with OpenSSL's scrypt key derivation. scrypt encodes the password as UTF-8,
 * adds the fixed salt and the class's cost constants, and passes them to scryptLowLevel.
 * scryptLowLevel runs one EVP_PKEY derivation context and fills out only when every step
 * succeeded.
 */
#include "common/scrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

bool TSCrypt::scryptLowLevel(const QByteArray &password, const QByteArray &salt, int N, int r, int p,
                             int keyLength, QByteArray &out)
{
    // Non-positive parameters are refused here, before they are cast to the unsigned widths
    // OpenSSL takes below.
    if (keyLength <= 0 || N <= 0 || r <= 0 || p <= 0)
        return false;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_SCRYPT, nullptr);
    if (!ctx)
        return false;
    QByteArray derived(keyLength, Qt::Uninitialized);
    std::size_t derivedLength = static_cast<std::size_t>(keyLength);
    // Each setter must return a positive value, and the && chain stops at the first one that
    // fails; a derived length other than keyLength also counts as a failure.
    const bool ok =
        EVP_PKEY_derive_init(ctx) > 0 &&
        EVP_PKEY_CTX_set1_pbe_pass(ctx, password.constData(), password.size()) > 0 &&
        EVP_PKEY_CTX_set1_scrypt_salt(ctx, reinterpret_cast<const unsigned char *>(salt.constData()),
                                      salt.size()) > 0 &&
        EVP_PKEY_CTX_set_scrypt_N(ctx, static_cast<std::uint64_t>(N)) > 0 &&
        EVP_PKEY_CTX_set_scrypt_r(ctx, static_cast<std::uint64_t>(r)) > 0 &&
        EVP_PKEY_CTX_set_scrypt_p(ctx, static_cast<std::uint64_t>(p)) > 0 &&
        EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char *>(derived.data()), &derivedLength) > 0 &&
        derivedLength == static_cast<std::size_t>(keyLength);
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        // A failed hash clears OpenSSL's error queue, so later calls in this thread see no stale
        // errors, and wipes the partly derived bytes.
        ERR_clear_error();
        OPENSSL_cleanse(derived.data(), static_cast<std::size_t>(derived.size()));
        return false;
    }
    // Swapping hands out the derived bytes without a further copy, and out's old bytes go away
    // with the local.
    out.swap(derived);
    return true;
}

bool TSCrypt::scrypt(const QString &password, QByteArray &out)
{
    QByteArray utf8 = password.toUtf8();
    const bool ok = scryptLowLevel(utf8, Default_Salt.toUtf8(), CostN, BlockSizeR, ParallelP, HashLength, out);
    // The UTF-8 copy of the password is wiped whether or not the hash succeeded.
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return ok;
}
