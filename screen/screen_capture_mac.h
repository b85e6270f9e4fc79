#pragma once
// The capturer of the main display (name kept from the macOS build): a
// platform display stream delivers changed rectangles and the whole-screen
// surface to frameCapturedHandler, which keeps a copy of the screen and the
// region changed since the last frame; the capture loop (run) turns that
// region into frame records by the stream settings and hands them to the
// worker's screen channel. Three threads meet here: the capture thread, the
// stream's thread (the handler) and the screen channel's thread.

#include "platform/display_stream.h"
#include "screen/screen_capture.h"

#include <QImage>
#include <QRegion>

#include <atomic>
#include <memory>

// The idle back-off of the capture loop: how long a round waits for a change
// when nothing changed for a while.
class TIdleBackoff
{
public:
    // Rounds without a change before each step of waiting.
    static constexpr int ShortWaitAfter = 4;
    static constexpr int MediumWaitAfter = 6;
    static constexpr int LongWaitAfter = 11;
    static constexpr int ShortWaitMs = 10;
    static constexpr int LongerWaitMs = 100;

    // The waits of this round, in order; each ends early at a change. Call
    // woke() when one of them took a permit.
    std::vector<int> plan(bool dirty);
    void woke() { fRound = 0; }
    int round() const { return fRound; }

private:
    int fRound = 0;
};

class TScreenCaptureMac : public TScreenCapture
{
public:
    // How long the first round waits for the stream's first call.
    static constexpr int FirstCallWaitMs = 3000;
    // Slice of the wait for the screen channel to take a frame.
    static constexpr int ConsumedWaitSliceMs = 500;
    // Rectangles grow by this much in the handler and again in the loop.
    static constexpr int HandlerGrowth = 2;
    static constexpr int LoopGrowth = 2;
    // Pause before a stream that lost its pixels is started again.
    static constexpr int RestartPauseMs = 100;

    TScreenCaptureMac();
    ~TScreenCaptureMac() override;

    // A black picture of fScreenWidth x fScreenHeight and a frame buffer of
    // that size, under fLocker.
    void initBmp();
    void frameCapturedHandler(kolvo::platform::FrameStatus status, const kolvo::platform::DisplaySurface *surface,
                              const std::vector<QRect> &changed);

    // The picture the loop encodes from, copied.
    QImage screenImageCopy();
    // How many display streams this run has started.
    int streamStarts() const { return fStreamStarts.load(); }

protected:
    void run() override;

    QImage fScreenImage;
    int64_t fScreenWidth = 0;
    int64_t fScreenHeight = 0;
    QRecursiveMutex fLocker;
    std::atomic<bool> fDirty{false};
    QRegion fDirtyRegion;
    std::atomic<bool> fFirstFrame{false};

private:
    bool startStream(std::unique_ptr<kolvo::platform::DisplayStream> &stream);
    // Waits (bounded) for the first handler call of a new stream.
    void waitFirstCall();
    // One round's rectangles, grown and clipped; empties the changed region.
    QList<QRect> takeChangedRects();
    void markWholeScreen();
    bool encodeRound(const QList<QRect> &rects, const Settings &settings, QByteArray &frame);
    // Hands the frame buffer over and waits until it was taken; false when
    // asked to stop meanwhile.
    bool handOver(const QByteArray &frame);

    std::atomic<bool> fFirstCallSeen{false};
    std::atomic<bool> fRestartStream{false};
    std::atomic<bool> fStreamStopped{false};
    std::atomic<bool> fSizeChanged{false};
    std::atomic<int> fStreamStarts{0};
};
