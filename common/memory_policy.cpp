#include "common/memory_policy.h"

#include <cstdlib> // defines __GLIBC__ for the test below

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define KOLVO_GLIBC_MALLOC 1
#include <malloc.h>

#include <chrono>
#include <thread>
#endif

namespace kolvo::memory {

void applyAtStart()
{
#ifdef KOLVO_GLIBC_MALLOC
    mallopt(M_MMAP_THRESHOLD, MapThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, TrimThresholdBytes);
    mallopt(M_ARENA_MAX, MaxArenas);
    // Detached: it holds nothing but the allocator's own locks for a moment,
    // so the process may end while it sleeps.
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(TrimIntervalMs));
            malloc_trim(0);
        }
    }).detach();
#endif
}

} // namespace kolvo::memory
