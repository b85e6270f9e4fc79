#pragma once
// Adaptive VP8 quality of one capture run: how long the capture waits for
// the screen channel to take its frames, measured over about a second at a
// time, moves the level between 1 (best) and 3 (coarsest). Used by the
// capture thread alone.

#include <cstdint>
#include <functional>
#include <vector>

struct TVideoQoSMeasure
{
    int64_t start = 0;
    int64_t end = 0;
    int64_t load = 0; // percent of the measure spent waiting
};

class TVideoQoS
{
public:
    using Clock = std::function<int64_t()>;

    static constexpr int32_t MeasureIntervalMs = 1000;
    static constexpr int64_t StartLevel = 2;
    // The history is cut back to KeptMeasures once it passes MaxMeasures.
    static constexpr size_t MaxMeasures = 150;
    static constexpr size_t KeptMeasures = 50;

    // clock gives monotonic milliseconds; the process tick when empty.
    explicit TVideoQoS(Clock clock = {});
    virtual ~TVideoQoS();

    // Right after a frame buffer was handed over.
    void startFrame();
    // When the screen channel took it.
    void endFrame();
    void addCurrentMeasure();
    void calcQuality();

    int64_t qualityLevel() const { return fQualityLevel; }
    int32_t holdOff() const { return fHoldOff; }
    const std::vector<TVideoQoSMeasure> &history() const { return fHistory; }

private:
    int64_t now() const;
    int32_t averageLoad(size_t last) const;

    Clock fClock;
    int32_t fInterval = MeasureIntervalMs;
    int64_t fMeasureStart = 0;
    int64_t fMeasureEnd = 0;
    int64_t fLoad = 0;
    std::vector<TVideoQoSMeasure> fHistory;
    std::vector<int64_t> fWaits;
    int64_t fFrameStart = 0;
    int64_t fQualityLevel = StartLevel;
    int32_t fHoldOff = 0;
};
