#pragma once
// Process-wide table of AES-256 keys addressed by random 32-bit handles, and
// the encrypted blob built with them:
//   int32 header (little-endian) | 16-byte random IV | AES-256-CBC, PKCS#7
// A handle is what the rest of the program stores and passes around; key
// bytes leave the table only on explicit request. Handle 0 means "no key".
// One recursive mutex guards the table and is held for every AES pass, so a
// process runs one encryption at a time.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

class TMyEncryption
{
public:
    using Bytes = std::vector<unsigned char>;

    static constexpr int KeySize = 32;
    static constexpr int IvSize = 16;
    static constexpr int HeaderSize = 4;
    static constexpr int BlobPrefixSize = HeaderSize + IvSize;
    // Input goes through the cipher in slices of at most this many bytes.
    static constexpr int CipherSliceSize = 1024;

    TMyEncryption() = delete;

    // Registers the fixed key that protects the stored agent password.
    static void initSimpleEncryption(const Bytes &key);
    static quint32 simpleEncKeyHandle();

    // Stores a copy of key under a new, never-0 handle.
    static quint32 addOpenSSLKey(const Bytes &key);
    // A fresh random 32-byte session key; 0 when no random bytes were had.
    static quint32 generateOpenSSLKey();
    // False, with out unchanged, for an unknown handle (0 included).
    static bool getOpenSSLKey(quint32 handle, Bytes &out);

    // One AES-256-CBC pass with PKCS#7 padding. The key must be 32 bytes and
    // the vector 16; empty input gives empty output (no padding block).
    static bool aesEncryptData(const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out);
    static bool aesDecryptData(const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out);

    // data becomes the blob (header, random IV, cipher); unchanged on failure.
    static bool encryptData(int header, quint32 handle, Bytes &data);
    // data becomes the plain bytes; unchanged on failure. The header is not checked.
    static bool decryptData(quint32 handle, Bytes &data);

private:
    friend class TMyEncryptionQt;

    // Room a blob of a plain text of this length needs.
    static std::size_t blobCapacity(std::size_t plainLength);
    // Writes the blob of in[0, length) to out (blobCapacity(length) bytes).
    static bool sealBlob(int header, quint32 handle, const unsigned char *in, std::size_t length,
                         unsigned char *out, std::size_t &outLength);
    // Writes the plain bytes of a blob to out (length bytes of room).
    static bool openBlob(quint32 handle, const unsigned char *blob, std::size_t length,
                         unsigned char *out, std::size_t &outLength);
    static bool aesPass(bool encrypt, const Bytes &key, const unsigned char *iv,
                        const unsigned char *in, std::size_t length, unsigned char *out,
                        std::size_t &outLength);

    static inline std::map<quint32, Bytes> fOpenSSLKeys;
    static inline std::recursive_mutex fMutex;
    static inline quint32 fSimpleEncKeyHandle = 0;
};

// The blob on Qt byte arrays and on texts (carried as their UTF-16LE bytes,
// without a byte-order mark). The header written is always BlobHeader.
class TMyEncryptionQt
{
public:
    // The build number stands in every blob header this program writes.
    static constexpr int BlobHeader = 70511;

    TMyEncryptionQt() = delete;

    // data becomes the blob; unchanged on failure.
    static bool encryptData(quint32 handle, QByteArray &data);
    // data becomes the plain bytes; unchanged on failure.
    static bool decryptData(quint32 handle, QByteArray &data);
    // out becomes the blob of text's UTF-16LE bytes; empty on failure.
    static bool encryptStrUtf16(quint32 handle, const QString &text, QByteArray &out);
    // text becomes the decrypted UTF-16LE text (an odd last byte is
    // ignored); empty on failure. in is not changed.
    static bool decryptStrUtf16(quint32 handle, const QByteArray &in, QString &text);
};
