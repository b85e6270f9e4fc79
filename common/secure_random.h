#pragma once
// Draws from the kernel's secure generator (getrandom). Everything that must
// be unguessable (ids, passwords, Relix IDs, record identities) comes from
// here, never from the seeded generator behind key-table handles.

#include <QString>

#include <cstddef>
#include <cstdint>

class TSecureRandom
{
public:
    // Fills buf with len random bytes; blocks only until the kernel's pool is
    // initialised (once per boot). Aborts the process if the kernel refuses,
    // since handing out predictable secrets would be worse.
    static void fill(void *buf, std::size_t len);
    static std::uint32_t word32();
    static std::uint64_t word64();
    // A draw from a to b inclusive: a + ((w * (b - a + 1)) >> 32).
    static int range(int a, int b);
    // A new random (version 4) UUID in Qt's braced lower-case text form.
    static QString uuidText();

    TSecureRandom() = delete;
};
