#pragma once
// How the process's allocator treats large blocks, set once by main() before
// any thread starts. Peers make the service hold buffers of megabytes for a
// moment (logon messages, command requests, ID-server messages, read-ahead);
// glibc's defaults keep such blocks in per-thread arenas after they are freed
// and raise the size from which it maps them, so memory freed after an
// attack would stay with the process for good. Here large blocks are mapped
// and unmapped on their own, the arenas are few, and free pages inside them
// go back to the system every few seconds.

namespace kolvo::memory {

// Blocks from this size on get a mapping of their own and go back to the
// system when freed; the bound stays fixed (glibc would otherwise raise it
// after the first large free).
constexpr int MapThresholdBytes = 128 * 1024;
// Free space above an arena's top beyond this goes back to the system.
constexpr int TrimThresholdBytes = 128 * 1024;
// Threads share at most this many arenas: each one keeps its own free space.
constexpr int MaxArenas = 4;
// How often free pages inside the arenas (what many small buffers of ended
// connections leave between live ones) are given back.
constexpr int TrimIntervalMs = 2000;

// Applies the above and starts the trimming (a thread of its own that lives
// as long as the process); main() calls it in every role but the screen
// worker. A no-op where the allocator has no such settings: the sanitizer
// builds bring their own, which gives memory back itself.
void applyAtStart();

} // namespace kolvo::memory
