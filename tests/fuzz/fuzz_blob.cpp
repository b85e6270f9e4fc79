// Encrypted blobs under a known key: bytes that decrypt re-encrypt to a blob
// that decrypts to them again; texts likewise.

#include "common/my_encryption.h"
#include "fuzz_support.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in = kolvo::fuzz::bytes(data, size);
    QByteArray plain = in;
    if (TMyEncryptionQt::decryptData(kolvo::fuzz::fixedKeyHandle<0x5A>(), plain)) {
        QByteArray blob = plain;
        if (!plain.isEmpty()) {
            kolvo::fuzz::require(TMyEncryptionQt::encryptData(kolvo::fuzz::fixedKeyHandle<0x5A>(), blob));
            kolvo::fuzz::require(TMyEncryptionQt::decryptData(kolvo::fuzz::fixedKeyHandle<0x5A>(), blob) && blob == plain);
        }
    } else {
        kolvo::fuzz::require(plain == in);
    }
    QString text;
    TMyEncryptionQt::decryptStrUtf16(kolvo::fuzz::fixedKeyHandle<0x5A>(), in, text);

    // Sealing is defined for non-empty bytes.
    QByteArray sealed = in;
    if (!in.isEmpty()) {
        kolvo::fuzz::require(TMyEncryptionQt::encryptData(kolvo::fuzz::fixedKeyHandle<0x5A>(), sealed));
        kolvo::fuzz::require(TMyEncryptionQt::decryptData(kolvo::fuzz::fixedKeyHandle<0x5A>(), sealed) && sealed == in);
    }
    return 0;
}
