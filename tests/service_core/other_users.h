#pragma once
// What the tests of other local users share: the user they act as, and how
// long a user's screen session and panel are watched before they count as
// kept.

#include "common/app_instance_thread.h"

#include <algorithm>
#include <sys/types.h>

namespace kolvo::test {

// Who squats a user's names: a user that needs nothing but its login name.
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;

// Longer than the panel's and the worker's three failed checks of the
// service's marker would take.
constexpr int WatchedMs = std::max(20000, TAppInstanceWatchThread::FailedChecksToQuit *
                                             (TAppInstanceWatchThread::CheckPauseMs + TAppInstanceThread::AliveTestMs));
// Generous: a sanitizer build encodes slowly on a loaded machine, and every
// core may be busy. A small display keeps each frame cheap.
constexpr int FrameGapMs = 30000;
constexpr int SmallScreenWidth = 640;
constexpr int SmallScreenHeight = 400;

} // namespace kolvo::test
