/*
 * Turns the time frames wait into a quality level: endFrame records each wait, and a measure at
 * least fInterval ms long is closed by addCurrentMeasure, which stores the waiting share in
 * percent and lets calcQuality apply the rule table. After a move, holdOff measures pass before
 * the next one.
 */
#include "screen/video_qos.h"

#include "common/tick_count.h"

#include <algorithm>

namespace {

struct LevelRule
{
    int64_t level;
    size_t window; // measures averaged
    bool emptyMoves; // whether an empty history moves the level too
    bool (*test)(int32_t average);
    int64_t next;
    // Measures to wait after this move before any rule is looked at again.
    int32_t holdOff;
};

// Looked at in order; the first rule of the current level that holds wins.
const LevelRule kRules[] = {
    {1, 3, false, [](int32_t avg) { return avg > 25; }, 2, 10},
    {2, 5, true, [](int32_t avg) { return avg < 26; }, 1, 5},
    {2, 5, false, [](int32_t avg) { return avg > 70; }, 3, 35},
    {3, 10, true, [](int32_t avg) { return avg <= 70; }, 2, 10},
};

} // namespace

TVideoQoS::TVideoQoS(Clock clock) : fClock(std::move(clock)) {}

TVideoQoS::~TVideoQoS() = default;

int64_t TVideoQoS::now() const
{
    return fClock ? fClock() : TTickCount::getTickCount();
}

void TVideoQoS::startFrame()
{
    fFrameStart = now();
    if (fMeasureStart == 0)
        fMeasureStart = fFrameStart;
}

void TVideoQoS::endFrame()
{
    if (fFrameStart == 0)
        return;
    const int64_t t = now();
    fWaits.push_back(t - fFrameStart);
    if (t - fMeasureStart >= fInterval) {
        fMeasureEnd = t;
        addCurrentMeasure();
    }
}

void TVideoQoS::addCurrentMeasure()
{
    if (fMeasureStart <= 0 || fMeasureEnd < fMeasureStart)
        return;
    int64_t waited = 0;
    for (int64_t w : fWaits)
        waited += w;
    const int64_t span = fMeasureEnd - fMeasureStart;
    // Waits adding up to 300 ms in a 1000 ms measure give a load of 30.
    fLoad = span > 0 ? waited * 100 / span : 0;
    fHistory.push_back({fMeasureStart, fMeasureEnd, fLoad});
    fWaits.clear();
    fMeasureStart = 0;
    fMeasureEnd = 0;
    fLoad = 0;
    // Counted down before calcQuality runs, so with a hold-off of 10 the tenth measure after a
    // move can move the level again.
    if (fHoldOff > 0)
        --fHoldOff;
    calcQuality();
}

int32_t TVideoQoS::averageLoad(size_t last) const
{
    const size_t n = std::min(last, fHistory.size());
    if (n == 0)
        return 0;
    int64_t sum = 0;
    for (size_t i = fHistory.size() - n; i < fHistory.size(); ++i)
        sum += fHistory[i].load;
    return int32_t(std::clamp<int64_t>(sum / int64_t(n), INT32_MIN, INT32_MAX));
}

void TVideoQoS::calcQuality()
{
    if (fHoldOff > 0)
        return;
    for (const LevelRule &rule : kRules) {
        if (rule.level != fQualityLevel)
            continue;
        // With no history the rule's emptyMoves flag decides; otherwise the test sees the average
        // load of the last window measures, or of fewer if the history is shorter.
        const bool moves = fHistory.empty() ? rule.emptyMoves : rule.test(averageLoad(rule.window));
        if (moves) {
            fQualityLevel = rule.next;
            fHoldOff = rule.holdOff;
            break;
        }
    }
    // Past 150 measures only the last 50 are kept.
    if (fHistory.size() > MaxMeasures)
        fHistory.erase(fHistory.begin(), fHistory.end() - KeptMeasures);
}
