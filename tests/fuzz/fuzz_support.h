#pragma once
// Shared by the libFuzzer targets: a Qt application object for what needs
// one, the input as Qt bytes and in pieces, and one fixed key for what is
// encrypted.

#include "common/my_encryption.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kolvo::fuzz {

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// A property of the code under test failed: libFuzzer keeps the input.
inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Offers reader the next piece of input (at most piece bytes from at) and
// checks that it takes some and no more than it was offered: what it took.
template <class Reader>
qint64 offerPiece(Reader &reader, const QByteArray &input, qint64 at, qint64 piece)
{
    const qint64 offered = qMin(piece, input.size() - at);
    const qint64 taken = reader.take(input.constData() + at, offered);
    require(taken > 0 && taken <= offered);
    return taken;
}

// A key of 32 Fill bytes, registered once per process: the committed seeds
// of a target were encrypted under its own Fill.
template <unsigned char Fill>
quint32 fixedKeyHandle()
{
    static const quint32 handle = TMyEncryption::addOpenSSLKey(TMyEncryption::Bytes(32, Fill));
    return handle;
}

inline void makeApplication(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QCoreApplication app(*argc, *argv);
}

} // namespace kolvo::fuzz

#define KOLVO_FUZZ_APPLICATION                                                                     \
    extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)                                   \
    {                                                                                              \
        kolvo::fuzz::makeApplication(argc, argv);                                                  \
        return 0;                                                                                  \
    }
