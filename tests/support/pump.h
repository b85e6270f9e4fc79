#pragma once
// Waiting in tests whose own thread serves something: a listening endpoint
// of this process accepts in the thread that created it, and deleteLater
// waits for a running event loop.

#include <functional>

namespace kolvo::test {

// Polls aCond until it holds or aMs pass; on the application's thread it runs
// the events and the deferred deletions meanwhile.
bool pumpUntil(const std::function<bool()> &aCond, int aMs);

} // namespace kolvo::test
