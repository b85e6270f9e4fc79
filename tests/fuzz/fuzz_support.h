#pragma once
// Shared by the libFuzzer targets: a Qt application object for what needs
// one, and the input as Qt bytes.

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
