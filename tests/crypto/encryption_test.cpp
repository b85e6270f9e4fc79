/*
 * Checks the key-table encryption against NIST data and against OpenSSL called directly. A handle
 * from addOpenSSLKey, generateOpenSSLKey or initSimpleEncryption names a stored 32-byte key.
 * encryptData turns plain text into a blob made of a 4-byte little-endian header, a 16-byte IV and
 * AES-256-CBC cipher text, and decryptData turns it back. The tests also pin four things: the
 * failure cases listed leave the caller's data unchanged, they leave the OpenSSL error queue
 * empty, handle draws follow the shared TRandomGenerator, and threads can use the table together.
 */
#include "common/my_encryption.h"
#include "common/random_generator.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using Bytes = TMyEncryption::Bytes;

Bytes fromHex(const char *hex)
{
    // QByteArray::fromHex reads two hex digits per byte, so a 64-digit key gives 32 bytes.
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

QByteArray qbytes(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size()));
}

Bytes bytes(const QByteArray &q)
{
    return Bytes(q.begin(), q.end());
}

// The AES-256 CBC example of NIST SP 800-38A (F.2.5), followed by the one
// padding block PKCS#7 adds to a 64-byte plain text under that key and chain.
const char *const KatKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char *const KatIv = "000102030405060708090a0b0c0d0e0f";
const char *const KatPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// 64 bytes of data plus one full 16-byte padding block make 80 bytes of cipher text, so a blob
// built from it is 4 + 16 + 80 = 100 bytes.
const char *const KatCipher = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                              "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
                              "3f461796d6b0d6b2e0c2a72b4d80e644";

// Decrypts with OpenSSL directly, independently of the code under test.
bool evpDecrypt(const Bytes &key, const unsigned char *iv, const unsigned char *in, int len, Bytes &out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Leaves one block of room beyond the input, the room OpenSSL asks for in the update call; the
    // vector is trimmed afterwards.
    out.assign(static_cast<std::size_t>(len) + 16, 0);
    int a = 0;
    int b = 0;
    // The && chain stops at the first failing step. The final step checks and strips the PKCS#7
    // padding, so a wrong key usually fails there.
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv) == 1 &&
                    EVP_DecryptUpdate(ctx, out.data(), &a, in, len) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Keeps a + b bytes on success and nothing on failure, so callers never see partial plain
    // text.
    out.resize(ok ? static_cast<std::size_t>(a + b) : 0);
    return ok;
}

} // namespace

TEST(KeyTable, KnownAnswerPassMatchesNistVector)
{
    Bytes cipher;
    // The low-level call takes a bare key, IV and plain text with no header or IV prefix, so its
    // output compares with the published cipher text byte for byte.
    ASSERT_TRUE(TMyEncryption::aesEncryptData(fromHex(KatKey), fromHex(KatIv), fromHex(KatPlain), cipher));
    EXPECT_EQ(qbytes(cipher).toHex(), QByteArray(KatCipher));
    Bytes plain;
    ASSERT_TRUE(TMyEncryption::aesDecryptData(fromHex(KatKey), fromHex(KatIv), cipher, plain));
    EXPECT_EQ(qbytes(plain).toHex(), QByteArray(KatPlain));
}

TEST(KeyTable, HandMadeBlobDecryptsUnderKnownKeyWhateverItsHeader)
{
    const quint32 handle = TMyEncryption::addOpenSSLKey(fromHex(KatKey));
    ASSERT_NE(handle, 0u);
    for (const char *header : {"6f130100", "00000000", "ffffffff"}) {
        SCOPED_TRACE(header);
        // The same cipher text is tried under three different headers, which shows the decryptor
        // never checks the first four bytes.
        QByteArray blob = QByteArray::fromHex(header) + QByteArray::fromHex(KatIv) + QByteArray::fromHex(KatCipher);
        ASSERT_TRUE(TMyEncryptionQt::decryptData(handle, blob));
        EXPECT_EQ(blob.toHex(), QByteArray(KatPlain));

        Bytes v = bytes(QByteArray::fromHex(header) + QByteArray::fromHex(KatIv) + QByteArray::fromHex(KatCipher));
        ASSERT_TRUE(TMyEncryption::decryptData(handle, v));
        EXPECT_EQ(qbytes(v).toHex(), QByteArray(KatPlain));
    }
}

TEST(KeyTable, BlobLayoutAndLengths)
{
    const quint32 handle = TMyEncryption::generateOpenSSLKey();
    ASSERT_NE(handle, 0u);
    Bytes key;
    ASSERT_TRUE(TMyEncryption::getOpenSSLKey(handle, key));
    ASSERT_EQ(key.size(), 32u);

    struct Case { int plain; int blob; };
    // Blob size is 20 plus the plain text rounded up to a multiple of 16, with a whole extra block
    // when the plain text is already a multiple. For example, 15 gives 20 + 16 = 36, 16 gives 20 +
    // 32 = 52, and 1024 gives 20 + 1040 = 1060.
    const Case cases[] = {{1, 36}, {15, 36}, {16, 52}, {17, 52}, {1023, 1044}, {1024, 1060}, {1025, 1060},
                          {3000, 3028}, {65536, 65572}};
    // A fixed seed makes the random plain text the same on every run.
    std::mt19937 gen(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plain);
        QByteArray plain(c.plain, Qt::Uninitialized);
        for (char &ch : plain)
            ch = static_cast<char>(gen());
        QByteArray blob = plain;
        ASSERT_TRUE(TMyEncryptionQt::encryptData(handle, blob));
        ASSERT_EQ(blob.size(), c.blob);
        // int32 70511 little-endian opens every blob this program writes.
        EXPECT_EQ(blob.left(4), QByteArray::fromHex("6f130100"));

        // OpenSSL alone reads it back with the IV the blob carries.
        Bytes clear;
        const auto *raw = reinterpret_cast<const unsigned char *>(blob.constData());
        // The IV starts after the 4-byte header and the cipher text at byte 20, so the cipher
        // length is the blob size minus 20.
        ASSERT_TRUE(evpDecrypt(key, raw + 4, raw + 20, blob.size() - 20, clear));
        EXPECT_EQ(qbytes(clear), plain);

        Bytes v(plain.begin(), plain.end());
        // The first argument is written as the header. Here it is -5, whose little-endian
        // two's-complement bytes are fb ff ff ff. decryptData ignores it all the same.
        ASSERT_TRUE(TMyEncryption::encryptData(-5, handle, v));
        ASSERT_EQ(static_cast<int>(v.size()), c.blob);
        EXPECT_EQ(qbytes(v).left(4), QByteArray::fromHex("fbffffff"));
        ASSERT_TRUE(TMyEncryption::decryptData(handle, v));
        EXPECT_EQ(qbytes(v), plain);

        ASSERT_TRUE(TMyEncryptionQt::decryptData(handle, blob));
        EXPECT_EQ(blob, plain);
    }
}

TEST(KeyTable, EmptyPlainGivesBareBlobThatDoesNotDecrypt)
{
    const quint32 handle = TMyEncryption::generateOpenSSLKey();
    QByteArray data;
    ASSERT_TRUE(TMyEncryptionQt::encryptData(handle, data));
    // Empty input gets no padding block, so the blob is only header and IV: 4 + 16 = 20 bytes.
    ASSERT_EQ(data.size(), 20);
    const QByteArray blob = data;
    // With no cipher text there is nothing to unpad, so decryption is refused and the 20 bytes
    // stay as they were.
    EXPECT_FALSE(TMyEncryptionQt::decryptData(handle, data));
    EXPECT_EQ(data, blob);

    Bytes cipher;
    // The low-level call likewise returns empty cipher text for empty plain text rather than one
    // padding block.
    ASSERT_TRUE(TMyEncryption::aesEncryptData(Bytes(32, 1), Bytes(16, 2), Bytes(), cipher));
    EXPECT_TRUE(cipher.empty());
}

TEST(KeyTable, SameTextTwiceGivesDifferentBlobs)
{
    const quint32 handle = TMyEncryption::generateOpenSSLKey();
    QByteArray a("same text");
    QByteArray b("same text");
    ASSERT_TRUE(TMyEncryptionQt::encryptData(handle, a));
    ASSERT_TRUE(TMyEncryptionQt::encryptData(handle, b));
    // Bytes 4 to 19 are the IV. They differ between the two blobs, so each call draws a fresh IV
    // and equal plain texts give unequal blobs.
    EXPECT_NE(a.mid(4, 16), b.mid(4, 16));
    EXPECT_NE(a, b);
}

TEST(KeyTable, FailuresLeaveDataUnchanged)
{
    const quint32 good = TMyEncryption::addOpenSSLKey(fromHex(KatKey));
    const quint32 wrong = TMyEncryption::addOpenSSLKey(Bytes(32, 0x11));
    const quint32 shortKey = TMyEncryption::addOpenSSLKey(Bytes(16, 0x22));
    // Takes the smallest positive value not used by the three handles made here, as a handle with
    // no key.
    quint32 unknown = 1;
    while (unknown == good || unknown == wrong || unknown == shortKey)
        ++unknown;
    const QByteArray katBlob =
        QByteArray::fromHex("6f130100") + QByteArray::fromHex(KatIv) + QByteArray::fromHex(KatCipher);

    struct Case { const char *name; quint32 handle; QByteArray blob; };
    // Each case is a different way for decryption to fail: no handle, a key of the wrong length, a
    // wrong key, cipher text not made of 16-byte blocks, and blobs too short to hold any cipher
    // text.
    const Case decryptCases[] = {
        {"handle 0", 0, katBlob},
        {"unknown handle", unknown, katBlob},
        {"key of 16 bytes", shortKey, katBlob},
        // Under this fixed key the last block's padding is invalid.
        {"wrong key", wrong, katBlob},
        {"cipher not whole blocks", good, katBlob.left(katBlob.size() - 1)},
        {"prefix only", good, katBlob.left(20)},
        {"shorter than prefix", good, katBlob.left(7)},
        {"empty", good, QByteArray()},
    };
    for (const Case &c : decryptCases) {
        SCOPED_TRACE(c.name);
        QByteArray data = c.blob;
        EXPECT_FALSE(TMyEncryptionQt::decryptData(c.handle, data));
        EXPECT_EQ(data, c.blob);
        Bytes v = bytes(c.blob);
        EXPECT_FALSE(TMyEncryption::decryptData(c.handle, v));
        EXPECT_EQ(qbytes(v), c.blob);
        QString text = QStringLiteral("left over");
        // On failure decryptStrUtf16 empties its output rather than keeping the old text.
        EXPECT_FALSE(TMyEncryptionQt::decryptStrUtf16(c.handle, c.blob, text));
        EXPECT_TRUE(text.isEmpty());
        // Nothing is left for the next TLS call on this thread to trip over.
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }

    // A wrong 32-byte key still encrypts, so only the handles with no usable key are tried here.
    for (const quint32 handle : {0u, unknown, shortKey}) {
        SCOPED_TRACE(handle);
        QByteArray data("plain");
        EXPECT_FALSE(TMyEncryptionQt::encryptData(handle, data));
        EXPECT_EQ(data, QByteArray("plain"));
        Bytes v = bytes(QByteArray("plain"));
        EXPECT_FALSE(TMyEncryption::encryptData(70511, handle, v));
        EXPECT_EQ(qbytes(v), QByteArray("plain"));
        QByteArray out("left over");
        EXPECT_FALSE(TMyEncryptionQt::encryptStrUtf16(handle, QStringLiteral("x"), out));
        EXPECT_TRUE(out.isEmpty());
    }

    Bytes out{1, 2, 3};
    EXPECT_FALSE(TMyEncryption::getOpenSSLKey(0, out));
    EXPECT_FALSE(TMyEncryption::getOpenSSLKey(unknown, out));
    // Failed lookups for handle 0 and for an unknown handle leave the caller's vector untouched.
    EXPECT_EQ(out, (Bytes{1, 2, 3}));

    Bytes pass;
    // The length checks refuse a 31-byte key, a 15-byte IV and a 17-byte IV.
    EXPECT_FALSE(TMyEncryption::aesEncryptData(Bytes(31, 0), Bytes(16, 0), Bytes(5, 0), pass));
    EXPECT_FALSE(TMyEncryption::aesEncryptData(Bytes(32, 0), Bytes(15, 0), Bytes(5, 0), pass));
    EXPECT_FALSE(TMyEncryption::aesDecryptData(Bytes(32, 0), Bytes(17, 0), Bytes(16, 0), pass));
}

TEST(KeyTable, StringsTravelAsUtf16LittleEndian)
{
    const quint32 handle = TMyEncryption::generateOpenSSLKey();
    // Five UTF-16 units: A, b, the euro sign and a surrogate pair, ten bytes in all, which pad to
    // 16 and give a 36-byte blob.
    const QString text = QStringLiteral("Ab\u20ac") + QChar(0xd83d) + QChar(0xde00);
    QByteArray blob;
    ASSERT_TRUE(TMyEncryptionQt::encryptStrUtf16(handle, text, blob));
    EXPECT_EQ(blob.size(), 36);

    QByteArray plain = blob;
    ASSERT_TRUE(TMyEncryptionQt::decryptData(handle, plain));
    // Each unit is written low byte first, so U+20AC becomes ac 20 and the pair d83d de00 becomes
    // 3d d8 00 de.
    EXPECT_EQ(plain, QByteArray::fromHex("41006200ac203dd800de"));

    const QByteArray kept = blob;
    QString back;
    ASSERT_TRUE(TMyEncryptionQt::decryptStrUtf16(handle, blob, back));
    EXPECT_EQ(back, text);
    // The string decrypt works on a copy and leaves the blob passed in unchanged.
    EXPECT_EQ(blob, kept);

    // An odd last byte of the plain text is dropped.
    QByteArray odd = QByteArray::fromHex("410062007a");
    ASSERT_TRUE(TMyEncryptionQt::encryptData(handle, odd));
    // Five plain bytes hold two whole units; the fifth byte, 7a, cannot form a unit on its own.
    ASSERT_TRUE(TMyEncryptionQt::decryptStrUtf16(handle, odd, back));
    EXPECT_EQ(back, QStringLiteral("Ab"));
}

TEST(KeyTable, FixedKeyHandleIsZeroUntilRegistered)
{
    // No fixed key has been registered in this process yet, so the handle is 0 and encrypting with
    // it fails.
    EXPECT_EQ(TMyEncryption::simpleEncKeyHandle(), 0u);
    QByteArray data("password");
    EXPECT_FALSE(TMyEncryptionQt::encryptData(TMyEncryption::simpleEncKeyHandle(), data));

    TMyEncryption::initSimpleEncryption(fromHex(KatKey));
    const quint32 handle = TMyEncryption::simpleEncKeyHandle();
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(TMyEncryption::simpleEncKeyHandle(), handle);
    Bytes key;
    ASSERT_TRUE(TMyEncryption::getOpenSSLKey(handle, key));
    EXPECT_EQ(key, fromHex(KatKey));
    ASSERT_TRUE(TMyEncryptionQt::encryptData(handle, data));
    ASSERT_TRUE(TMyEncryptionQt::decryptData(handle, data));
    EXPECT_EQ(data, QByteArray("password"));
}

TEST(KeyTable, TakenHandleIsDrawnAgain)
{
    const std::uint32_t seed = 12345;
    // Replays the draws the key table is expected to make, using the same engine type and a
    // distribution over the whole 32-bit range.
    std::mt19937 reference(seed);
    std::uniform_int_distribution<std::uint32_t> dist(0u, 0xffffffffu);
    const std::uint32_t first = dist(reference);
    const std::uint32_t second = dist(reference);
    // These preconditions rule out a clash with 0, or between the two draws, as an explanation for
    // the results below.
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_NE(first, second);

    {
        std::lock_guard<std::mutex> lock(TRandomGenerator::rngMutex);
        // Seeding under rngMutex keeps other users of the shared engine from drawing in between.
        TRandomGenerator::rng.seed(seed);
    }
    const quint32 a = TMyEncryption::addOpenSSLKey(Bytes(32, 1));
    EXPECT_EQ(a, first);
    {
        std::lock_guard<std::mutex> lock(TRandomGenerator::rngMutex);
        TRandomGenerator::rng.seed(seed);
    }
    // After reseeding, the first draw equals a, which is already taken, so the table draws again
    // and gets the second value.
    const quint32 b = TMyEncryption::addOpenSSLKey(Bytes(32, 2));
    EXPECT_EQ(b, second);

    Bytes key;
    ASSERT_TRUE(TMyEncryption::getOpenSSLKey(a, key));
    EXPECT_EQ(key, Bytes(32, 1));
    ASSERT_TRUE(TMyEncryption::getOpenSSLKey(b, key));
    EXPECT_EQ(key, Bytes(32, 2));
}

TEST(KeyTable, SessionKeysAreDistinctAndThreadsShareTheTable)
{
    std::set<quint32> handles;
    std::set<Bytes> keys;
    for (int i = 0; i < 64; ++i) {
        const quint32 h = TMyEncryption::generateOpenSSLKey();
        ASSERT_NE(h, 0u);
        Bytes key;
        ASSERT_TRUE(TMyEncryption::getOpenSSLKey(h, key));
        handles.insert(h);
        keys.insert(key);
    }
    EXPECT_EQ(handles.size(), 64u);
    EXPECT_EQ(keys.size(), 64u);

    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            const quint32 h = TMyEncryption::generateOpenSSLKey();
            for (int i = 0; i < 200; ++i) {
                // Lengths run from 100 to 100 + 199 * 13 = 2687 bytes, including multiples of 16
                // such as 256 at i = 12.
                const QByteArray plain(100 + i * 13, static_cast<char>('a' + t));
                QByteArray data = plain;
                if (!TMyEncryptionQt::encryptData(h, data) || !TMyEncryptionQt::decryptData(h, data) ||
                    data != plain)
                    ++failures[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}
