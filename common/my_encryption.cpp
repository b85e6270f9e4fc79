/*
 * Keeps the key table and builds blobs with it. sealBlob copies a key out by handle, draws a
 * random IV straight into the blob, and encrypts into the bytes after the prefix; openBlob reads
 * the IV back from the blob and decrypts the rest. Both do their cipher work through aesPass. The
 * byte-vector and QByteArray entry points only size a buffer, call these, and swap the result in,
 * so their inputs stay as they were on failure. Every function touching the table or the cipher
 * locks the same recursive mutex, which lets sealBlob and openBlob call getOpenSSLKey and aesPass
 * while already holding it.
 */
#include "common/my_encryption.h"

#include "common/random_generator.h"
#include "common/utf16le_bytes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

namespace {

// Wipes a local copy of key material when it goes out of scope.
struct WipeOnExit
{
    explicit WipeOnExit(TMyEncryption::Bytes &bytes) : fBytes(bytes) {}
    ~WipeOnExit()
    {
        // An empty vector, as left by an unknown handle, has nothing to wipe.
        if (!fBytes.empty())
            OPENSSL_cleanse(fBytes.data(), fBytes.size());
    }
    TMyEncryption::Bytes &fBytes;
};

void writeInt32Le(unsigned char *p, int value)
{
    // Written byte by byte through an unsigned value, so the order does not depend on the host;
    // e.g. 258 is written as 02 01 00 00.
    const auto v = static_cast<quint32>(value);
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
    p[2] = static_cast<unsigned char>((v >> 16) & 0xff);
    p[3] = static_cast<unsigned char>((v >> 24) & 0xff);
}

} // namespace

void TMyEncryption::initSimpleEncryption(const Bytes &key)
{
    // The key is stored first; only the handle is then published under the lock for
    // simpleEncKeyHandle.
    const quint32 handle = addOpenSSLKey(key);
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fSimpleEncKeyHandle = handle;
}

quint32 TMyEncryption::simpleEncKeyHandle()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fSimpleEncKeyHandle;
}

quint32 TMyEncryption::addOpenSSLKey(const Bytes &key)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    quint32 handle = 0;
    // Draws until the handle is nonzero and unused, so 0 stays free to mean "no key" and no stored
    // key is ever replaced.
    do {
        handle = TRandomGenerator::draw();
    } while (handle == 0 || fOpenSSLKeys.count(handle) != 0);
    fOpenSSLKeys.emplace(handle, key);
    return handle;
}

quint32 TMyEncryption::generateOpenSSLKey()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // WipeOnExit clears the local copy both after addOpenSSLKey has stored it and when RAND_bytes
    // fails.
    Bytes key(KeySize);
    WipeOnExit wipe(key);
    if (RAND_bytes(key.data(), KeySize) != 1)
        return 0;
    return addOpenSSLKey(key);
}

bool TMyEncryption::getOpenSSLKey(quint32 handle, Bytes &out)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto it = fOpenSSLKeys.find(handle);
    if (handle == 0 || it == fOpenSSLKeys.end())
        return false;
    out = it->second;
    return true;
}

bool TMyEncryption::aesPass(bool encrypt, const Bytes &key, const unsigned char *iv,
                            const unsigned char *in, std::size_t length, unsigned char *out,
                            std::size_t &outLength)
{
    outLength = 0;
    // A key of the wrong length fails before any cipher work; empty input succeeds with no output
    // at all.
    if (key.size() != static_cast<std::size_t>(KeySize))
        return false;
    if (length == 0)
        return true;

    std::lock_guard<std::recursive_mutex> lock(fMutex);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1;
    std::size_t done = 0;
    while (ok && done < length) {
        // Feeds at most CipherSliceSize bytes per update so each slice fits an int; e.g. 2500
        // bytes go in as 1024, 1024 and 452, each appended at outLength.
        const int slice = static_cast<int>(std::min<std::size_t>(length - done, CipherSliceSize));
        int produced = 0;
        ok = EVP_CipherUpdate(ctx, out + outLength, &produced, in + done, slice) == 1;
        outLength += static_cast<std::size_t>(produced);
        done += static_cast<std::size_t>(slice);
    }
    if (ok) {
        int produced = 0;
        // Final adds the padding block when encrypting, and checks and strips it when decrypting;
        // padding that does not check out fails here.
        ok = EVP_CipherFinal_ex(ctx, out + outLength, &produced) == 1;
        outLength += static_cast<std::size_t>(produced);
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // A failed decryption may have left plain bytes of a damaged blob.
        OPENSSL_cleanse(out, outLength);
        outLength = 0;
        // A stale entry would be read as the cause of the next TLS error on
        // this thread.
        ERR_clear_error();
    }
    return ok;
}

namespace {
// One whole-buffer AES pass into a fresh array; out is left empty on failure.
template <typename Pass>
bool wholeBufferPass(const TMyEncryption::Bytes &key, const TMyEncryption::Bytes &iv,
                     const TMyEncryption::Bytes &in, TMyEncryption::Bytes &out, Pass pass)
{
    // out is cleared first so that any failure leaves it empty.
    out.clear();
    if (key.size() != static_cast<std::size_t>(TMyEncryption::KeySize) ||
        iv.size() != static_cast<std::size_t>(TMyEncryption::IvSize))
        return false;
    // Room for the input plus one IV-sized block, since CBC with PKCS#7 adds at most 16 bytes and
    // decryption never adds any.
    TMyEncryption::Bytes result(in.size() + TMyEncryption::IvSize);
    std::size_t produced = 0;
    if (!pass(result.data(), produced))
        return false;
    result.resize(produced);
    out.swap(result);
    return true;
}
} // namespace

bool TMyEncryption::aesEncryptData(const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out)
{
    return wholeBufferPass(key, iv, in, out, [&](unsigned char *dst, std::size_t &produced) {
        return aesPass(true, key, iv.data(), in.data(), in.size(), dst, produced);
    });
}

bool TMyEncryption::aesDecryptData(const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out)
{
    return wholeBufferPass(key, iv, in, out, [&](unsigned char *dst, std::size_t &produced) {
        return aesPass(false, key, iv.data(), in.data(), in.size(), dst, produced);
    });
}

std::size_t TMyEncryption::blobCapacity(std::size_t plainLength)
{
    // Example: 100 plain bytes need 20 + 100 + 16 = 136 bytes, of which the cipher fills 112 after
    // the prefix.
    return BlobPrefixSize + plainLength + IvSize;
}

bool TMyEncryption::sealBlob(int header, quint32 handle, const unsigned char *in, std::size_t length,
                             unsigned char *out, std::size_t &outLength)
{
    outLength = 0;
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    Bytes key;
    WipeOnExit wipe(key);
    if (!getOpenSSLKey(handle, key)) // also refuses handle 0
        return false;
    // The IV is drawn straight into its place in the blob, and aesPass reads it from there.
    unsigned char *iv = out + HeaderSize;
    if (RAND_bytes(iv, IvSize) != 1)
        return false;
    std::size_t produced = 0;
    if (!aesPass(true, key, iv, in, length, out + BlobPrefixSize, produced))
        return false;
    // The header is written only after encryption succeeded.
    writeInt32Le(out, header);
    outLength = BlobPrefixSize + produced;
    return true;
}

bool TMyEncryption::openBlob(quint32 handle, const unsigned char *blob, std::size_t length,
                             unsigned char *out, std::size_t &outLength)
{
    outLength = 0;
    // A blob no longer than its prefix holds no cipher text.
    if (length <= static_cast<std::size_t>(BlobPrefixSize))
        return false;
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    Bytes key;
    WipeOnExit wipe(key);
    if (!getOpenSSLKey(handle, key)) // also refuses handle 0
        return false;
    // out needs at most length - BlobPrefixSize bytes, because decryption never yields more than
    // its input.
    return aesPass(false, key, blob + HeaderSize, blob + BlobPrefixSize, length - BlobPrefixSize, out,
                   outLength);
}

bool TMyEncryption::encryptData(int header, quint32 handle, Bytes &data)
{
    // Built in a separate vector and swapped in only on success, so data is unchanged on failure.
    Bytes blob(blobCapacity(data.size()));
    std::size_t produced = 0;
    if (!sealBlob(header, handle, data.data(), data.size(), blob.data(), produced))
        return false;
    blob.resize(produced);
    data.swap(blob);
    return true;
}

bool TMyEncryption::decryptData(quint32 handle, Bytes &data)
{
    Bytes plain(data.size() + IvSize);
    std::size_t produced = 0;
    if (!openBlob(handle, data.data(), data.size(), plain.data(), produced))
        return false;
    plain.resize(produced);
    data.swap(plain);
    return true;
}

// ---------------------------------------------------------------------------

namespace {

const unsigned char *bytesOf(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

} // namespace

bool TMyEncryptionQt::encryptData(quint32 handle, QByteArray &data)
{
    const std::size_t length = static_cast<std::size_t>(data.size());
    const std::size_t capacity = TMyEncryption::blobCapacity(length);
    // QByteArray sizes are int, so a plain text whose blob would pass that limit is refused.
    if (capacity > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return false;
    // Left uninitialized because sealBlob fills every byte up to produced, and the rest is cut off
    // below.
    QByteArray blob(static_cast<int>(capacity), Qt::Uninitialized);
    std::size_t produced = 0;
    if (!TMyEncryption::sealBlob(BlobHeader, handle, bytesOf(data), length,
                                 reinterpret_cast<unsigned char *>(blob.data()), produced))
        return false;
    blob.resize(static_cast<int>(produced));
    data.swap(blob);
    return true;
}

bool TMyEncryptionQt::decryptData(quint32 handle, QByteArray &data)
{
    const std::size_t length = static_cast<std::size_t>(data.size());
    // Checked here as well, before the plain buffer is allocated.
    if (length <= static_cast<std::size_t>(TMyEncryption::BlobPrefixSize))
        return false;
    // length bytes are enough room, because the plain text is always shorter than the blob.
    QByteArray plain(static_cast<int>(length), Qt::Uninitialized);
    std::size_t produced = 0;
    if (!TMyEncryption::openBlob(handle, bytesOf(data), length,
                                 reinterpret_cast<unsigned char *>(plain.data()), produced))
        return false;
    plain.resize(static_cast<int>(produced));
    data.swap(plain);
    return true;
}

bool TMyEncryptionQt::encryptStrUtf16(quint32 handle, const QString &text, QByteArray &out)
{
    out.clear();
    QByteArray data = kolvo::utf16LeBytes(text);
    if (!encryptData(handle, data))
        return false;
    out.swap(data);
    return true;
}

bool TMyEncryptionQt::decryptStrUtf16(quint32 handle, const QByteArray &in, QString &text)
{
    text.clear();
    // A copy is decrypted so that in stays as given.
    QByteArray data = in;
    if (!decryptData(handle, data))
        return false;
    text = kolvo::utf16LeText(data.constData(), data.size());
    return true;
}
