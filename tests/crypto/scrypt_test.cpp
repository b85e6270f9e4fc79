/*
 * Checks TSCrypt against OpenSSL's own EVP_PBE_scrypt. scrypt hashes the UTF-8 bytes of a QString
 * with a fixed salt and N = 16384, r = 8, p = 1 into 64 bytes, so equal passwords always give
 * equal hashes. scryptLowLevel takes every parameter as an argument. It is held to the RFC 7914
 * vector and to rejecting bad parameters without touching its output or leaving OpenSSL errors
 * queued.
 */
#include "common/scrypt.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace {

// OpenSSL's own scrypt entry point, independent of the derivation context
// that the code under test drives.
QByteArray referenceScrypt(const QByteArray &password, const QByteArray &salt, int n, int r, int p, int length)
{
    // If the call fails, EXPECT_EQ marks the calling test as failed and the zero-filled buffer is
    // returned.
    QByteArray out(length, '\0');
    // A maxmem of 0 selects OpenSSL's default memory cap. N = 16384 with r = 8 needs 128 * 8 *
    // 16384 bytes, which is 16 MiB and within that cap.
    const int rc = EVP_PBE_scrypt(password.constData(), static_cast<std::size_t>(password.size()),
                                  reinterpret_cast<const unsigned char *>(salt.constData()),
                                  static_cast<std::size_t>(salt.size()), static_cast<std::uint64_t>(n),
                                  static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p), 0,
                                  reinterpret_cast<unsigned char *>(out.data()), static_cast<std::size_t>(length));
    EXPECT_EQ(rc, 1);
    return out;
}

} // namespace

TEST(SCrypt, PasswordHashMatchesOpenSslWithFixedSalt)
{
    EXPECT_EQ(TSCrypt::Default_Salt, QStringLiteral("tzq_lock_7315"));
    struct Case { QString password; QByteArray utf8; };
    // The non-ASCII case shows the password is turned into UTF-8 before hashing; an empty string
    // hashes zero bytes.
    const Case cases[] = {
        {QStringLiteral("1234"), QByteArray("1234")},
        {QStringLiteral("p\u00e4ss w\u20acrd"), QByteArray("p\xc3\xa4ss w\xe2\x82\xacrd")},
        {QString(), QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.utf8.constData());
        QByteArray hash;
        ASSERT_TRUE(TSCrypt::scrypt(c.password, hash));
        ASSERT_EQ(hash.size(), 64);
        EXPECT_EQ(hash, referenceScrypt(c.utf8, QByteArray("tzq_lock_7315"), 16384, 8, 1, 64));
        QByteArray again;
        ASSERT_TRUE(TSCrypt::scrypt(c.password, again));
        EXPECT_EQ(again, hash);
    }
    // Pinned as well, so a change of salt or parameters shows at once.
    QByteArray hash;
    ASSERT_TRUE(TSCrypt::scrypt(QStringLiteral("1234"), hash));
    EXPECT_EQ(hash.toHex(), QByteArray("412a0093ba71b0e7a770ab6ce30ec5a5da96f54f32cc16d2a3072af00bb33cda"
                                      "1e739538f46198a47250f0a14d7d8bd1e3821737514910c34d0484e91f018688"));

    QByteArray other;
    ASSERT_TRUE(TSCrypt::scrypt(QStringLiteral("1235"), other));
    EXPECT_NE(other, hash);
}

TEST(SCrypt, LowLevelMatchesPublishedVector)
{
    // The scrypt paper's second test vector (RFC 7914, section 12).
    QByteArray out;
    ASSERT_TRUE(TSCrypt::scryptLowLevel(QByteArray("password"), QByteArray("NaCl"), 1024, 8, 16, 64, out));
    EXPECT_EQ(out.toHex(), QByteArray("fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
                                      "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"));
}

TEST(SCrypt, BadParametersFailAndLeaveOutputAlone)
{
    struct Case { const char *name; int n; int r; int p; int length; };
    // Each case breaks one rule: N must be a power of two greater than 1, r and p must be
    // positive, and the length must be positive.
    const Case cases[] = {
        {"N not a power of two", 1000, 8, 1, 64},
        {"N zero", 0, 8, 1, 64},
        {"r zero", 16384, 0, 1, 64},
        {"length zero", 16384, 8, 1, 0},
        {"length negative", 16384, 8, 1, -1},
        {"N one", 1, 8, 1, 64},
        {"p zero", 16384, 8, 0, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray out("kept");
        EXPECT_FALSE(TSCrypt::scryptLowLevel(QByteArray("pw"), QByteArray("salt"), c.n, c.r, c.p, c.length, out));
        EXPECT_EQ(out, QByteArray("kept"));
        // A refused parameter set must not leave an entry in the OpenSSL error queue.
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }
}
