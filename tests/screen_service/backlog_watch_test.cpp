// The stall rule for what waits unsent toward a Viewer: the channel ends
// only when none of the bytes that waited at one look has gone out by a look
// the stall time later, whatever was written in between. Looks come every
// half second, as the output thread's do on an idle worker.

#include "screen/screen_relay.h"

#include <gtest/gtest.h>

namespace {

constexpr qint64 LookEveryMs = 500;
constexpr int Looks = 80;
constexpr qint64 StallMs = TScreenOutputThread::BacklogStallMs;

struct Look
{
    qint64 written; // bytes written since the look before
    qint64 backlog; // unsent at this look
};

struct WatchCase
{
    const char *name;
    Look (*at)(int look); // looks count from 1
    qint64 endsAtMs;      // -1: never within the looks
};

void PrintTo(const WatchCase &c, std::ostream *os) { *os << c.name; }

class BacklogWatch : public ::testing::TestWithParam<WatchCase>
{
};

TEST_P(BacklogWatch, EndsOnlyWhenNothingThatWaitedGoesOut)
{
    TViewerBacklogWatch watch(StallMs);
    watch.start(0);
    qint64 endedAt = -1;
    for (int k = 1; k <= Looks && endedAt < 0; ++k) {
        const Look l = GetParam().at(k);
        watch.written(l.written);
        if (!watch.look(l.backlog, k * LookEveryMs))
            endedAt = k * LookEveryMs;
    }
    EXPECT_EQ(endedAt, GetParam().endsAtMs);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, BacklogWatch,
    ::testing::Values(
        // A busy core: the "no frame" code just written is still queued for
        // the socket's thread at every look, the ones before it all went.
        WatchCase{"new_code_still_queued_at_every_look", [](int) { return Look{4, 4}; }, -1},
        WatchCase{"nothing_waits", [](int) { return Look{4, 0}; }, -1},
        // A Viewer that reads slower than frames come: part goes out.
        WatchCase{"part_of_a_growing_backlog_goes_out",
                  [](int k) { return Look{100000, 99000LL * k}; }, -1},
        WatchCase{"viewer_takes_nothing_of_new_codes", [](int k) { return Look{4, 4LL * k}; }, StallMs},
        WatchCase{"viewer_takes_nothing_and_nothing_is_written", [](int) { return Look{0, 1000}; }, StallMs},
        // Stuck for 10 s, then some goes out once: the stall time starts again.
        WatchCase{"one_shrink_starts_the_stall_time_again",
                  [](int k) { return Look{0, k <= 20 ? 1000 : 500}; }, 21 * LookEveryMs + StallMs}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
