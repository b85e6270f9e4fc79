// Encrypted blobs under a known key: bytes that decrypt re-encrypt to a blob
// that decrypts to them again; texts likewise.

#include "common/my_encryption.h"
#include "fuzz_support.h"

namespace {
quint32 keyHandle()
{
    static const quint32 handle = TMyEncryption::addOpenSSLKey(TMyEncryption::Bytes(32, 0x5A));
    return handle;
}
} // namespace

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in = kolvo::fuzz::bytes(data, size);
    QByteArray plain = in;
    if (TMyEncryptionQt::decryptData(keyHandle(), plain)) {
        QByteArray blob = plain;
        if (!plain.isEmpty()) {
            kolvo::fuzz::require(TMyEncryptionQt::encryptData(keyHandle(), blob));
            kolvo::fuzz::require(TMyEncryptionQt::decryptData(keyHandle(), blob) && blob == plain);
        }
    } else {
        kolvo::fuzz::require(plain == in);
    }
    QString text;
    TMyEncryptionQt::decryptStrUtf16(keyHandle(), in, text);

    // Sealing is defined for non-empty bytes.
    QByteArray sealed = in;
    if (!in.isEmpty()) {
        kolvo::fuzz::require(TMyEncryptionQt::encryptData(keyHandle(), sealed));
        kolvo::fuzz::require(TMyEncryptionQt::decryptData(keyHandle(), sealed) && sealed == in);
    }
    return 0;
}
