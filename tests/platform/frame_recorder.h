/*
 * Records every call a display stream's handler makes, under one mutex: one ReceivedFrame per
 * call, the union of the changed rectangles, a copy of a watched area's pixels, and whether every
 * changed pixel was opaque. handler() wraps onFrame in a FrameHandler that captures this, so the
 * recorder must outlive any stream that holds it. Each onFrame ends with notify_all, and the
 * waitFor methods block on that signal until their predicate holds under the lock or the time runs
 * out.
 */
#pragma once
// Collects what a display stream's handler receives, for the tests.

#include "platform/display_stream.h"

#include <QRect>
#include <QRegion>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kolvo::test {

// One handler call; with no surface, hasSurface is false and surfaceRect stays an empty QRect.
struct ReceivedFrame
{
    platform::FrameStatus status = platform::FrameStatus::Complete;
    bool hasSurface = false;
    QRect surfaceRect;
    std::vector<QRect> changed;
    std::chrono::steady_clock::time_point at;
};

class FrameRecorder
{
public:
    // Pixels as 0xAARRGGBB of a watched area, copied during the call.
    void watch(const QRect &area)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fWatched = area;
    }

    platform::FrameHandler handler()
    {
        return [this](platform::FrameStatus status, const platform::DisplaySurface *surface,
                      const std::vector<QRect> &changed) { onFrame(status, surface, changed); };
    }

    void onFrame(platform::FrameStatus status, const platform::DisplaySurface *surface,
                 const std::vector<QRect> &changed)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        ReceivedFrame frame;
        frame.status = status;
        frame.hasSurface = surface != nullptr;
        frame.surfaceRect = surface ? surface->rect() : QRect();
        frame.changed = changed;
        frame.at = std::chrono::steady_clock::now();
        fFrames.push_back(frame);
        // Frames without a surface are still counted, but they add nothing to fChanged, the pixels
        // or the opacity flag.
        if (surface) {
            for (const QRect &r : changed)
                fChanged += r;
            const QRect area = fWatched.intersected(surface->rect());
            // The buffer is sized by the whole watched area, not just its part inside the surface,
            // so pixels outside the surface stay 0. With no watch set, fWatched is empty and
            // fPixels stays empty.
            fPixels.assign(static_cast<std::size_t>(fWatched.width()) * static_cast<std::size_t>(fWatched.height()), 0);
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    const std::uint8_t *p = surface->pixel(x, y);
                    // Row-major index within the watched area: for fWatched (10,10,4,3), pixel
                    // (12,11) lands at 1*4+2 = 6. Bytes are read as B,G,R,A, so
                    // {0x10,0x20,0x30,0xFF} becomes 0xFF302010.
                    fPixels[static_cast<std::size_t>((y - fWatched.top()) * fWatched.width() + (x - fWatched.left()))] =
                        (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
                }
            }
            // Once one frame has a changed pixel below 0xFF alpha, this stays false; reset()
            // leaves it as it is.
            fAllOpaque = fAllOpaque && allOpaque(*surface, changed);
        }
        fCondition.notify_all();
    }

    // Waits until cond (called under the lock) holds.
    bool waitUntil(const std::function<bool()> &cond, int ms)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        // With a predicate, wait_for checks cond before sleeping and after each wake, so a state
        // already reached returns true at once; false means the time ran out.
        return fCondition.wait_for(lock, std::chrono::milliseconds(ms), cond);
    }

    bool waitForFrames(std::size_t count, int ms)
    {
        return waitUntil([&] { return fFrames.size() >= count; }, ms);
    }

    // Waits until everything in area was reported changed since reset().
    bool waitForChange(const QRect &area, int ms)
    {
        // Holds once the union covers area, even when no single reported rectangle does.
        return waitUntil([&] { return fChanged.contains(area) || QRegion(area).subtracted(fChanged).isEmpty(); }, ms);
    }

    bool waitForStatus(platform::FrameStatus status, int ms)
    {
        // Looks only at the latest frame, so an earlier matching status does not count.
        return waitUntil([&] { return !fFrames.empty() && fFrames.back().status == status; }, ms);
    }

    bool waitForPixels(std::uint32_t argb, int ms)
    {
        return waitUntil(
            [&] {
                // Empty means no watch was set, or no frame with a surface arrived since reset();
                // that never matches.
                if (fPixels.empty())
                    return false;
                for (std::uint32_t p : fPixels) {
                    if (p != argb)
                        return false;
                }
                return true;
            },
            ms);
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fFrames.clear();
        fChanged = QRegion();
        fPixels.clear();
    }

    std::vector<ReceivedFrame> frames()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fFrames;
    }

    std::vector<std::uint32_t> pixels()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fPixels;
    }

    bool everyChangedPixelOpaque()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fAllOpaque;
    }

private:
    static bool allOpaque(const platform::DisplaySurface &surface, const std::vector<QRect> &changed)
    {
        for (const QRect &r : changed) {
            for (int y = r.top(); y <= r.bottom(); ++y) {
                for (int x = r.left(); x <= r.right(); ++x) {
                    if (surface.pixel(x, y)[3] != 0xFF)
                        return false;
                }
            }
        }
        return true;
    }

    std::mutex fMutex;
    std::condition_variable fCondition;
    std::vector<ReceivedFrame> fFrames;
    QRegion fChanged;
    QRect fWatched;
    std::vector<std::uint32_t> fPixels;
    bool fAllOpaque = true;
};

} // namespace kolvo::test
