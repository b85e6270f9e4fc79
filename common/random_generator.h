#pragma once
// The process-wide pseudo-random generator behind key-table handles.
// Everything that must be unguessable (ids, passwords, keys) comes from the
// system's secure generator instead; this one only has to avoid repeats.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

class TRandomGenerator
{
public:
    // The low 32 bits of the monotonic clock in nanoseconds, so the first
    // handle of a process differs from run to run.
    static std::uint32_t clockSeed()
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        return static_cast<std::uint32_t>(ns & 0xffffffff);
    }

    // One uniform draw over the whole unsigned 32-bit range.
    static std::uint32_t draw()
    {
        std::lock_guard<std::mutex> lock(rngMutex);
        std::uniform_int_distribution<std::uint32_t> dist(0u, 0xffffffffu);
        return dist(rng);
    }

    static inline std::mt19937 rng{clockSeed()};
    static inline std::mutex rngMutex;
};
