/*
 * Wraps the kernel's getrandom call. fill loops until every requested byte has been written, and
 * the word, range and UUID helpers all draw their bytes through it.
 */
#include "common/secure_random.h"

#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

void TSecureRandom::fill(void *buf, std::size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    // getrandom may return fewer bytes than asked for, so the loop moves on by what came until len
    // reaches zero; a call interrupted by a signal is simply retried.
    while (len > 0) {
        const ssize_t got = getrandom(p, len, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fputs("kolvo-host: the system's secure random generator failed\n", stderr);
            std::abort();
        }
        p += got;
        len -= static_cast<std::size_t>(got);
    }
}

std::uint32_t TSecureRandom::word32()
{
    std::uint32_t w = 0;
    fill(&w, sizeof w);
    return w;
}

std::uint64_t TSecureRandom::word64()
{
    std::uint64_t w = 0;
    fill(&w, sizeof w);
    return w;
}

int TSecureRandom::range(int a, int b)
{
    // The span is computed in 64 bits, so b - a + 1 cannot overflow int. For example, range(1, 6)
    // with w = 0x80000000 gives (2^31 * 6) >> 32 = 3, so the result is 4.
    const std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(b) - a + 1);
    const std::uint64_t w = word32();
    return static_cast<int>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>((w * span) >> 32));
}

QString TSecureRandom::uuidText()
{
    unsigned char b[16];
    fill(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    const QUuid uuid = QUuid::fromRfc4122(QByteArray(reinterpret_cast<const char *>(b), 16));
    return uuid.toString(QUuid::WithBraces);
}
