#pragma once
// Shared pieces of the worker tests: a fake display in place for one test,
// frame buffers taken from a capture the way the screen channel takes them,
// and pictures of the fake screen.

#include "frame_checks.h"
#include "test_env.h"

#include "platform/fake_backend.h"
#include "screen/screen_capture.h"

#include <QElapsedTimer>
#include <QImage>

#include <memory>

namespace kolvo::test {

// A frame, a change or a close that is due comes within this, also from the
// sanitizer build on a loaded machine; only a failure waits it out.
constexpr int kWaitMs = 30000;

// A fake display of the given size in place of the real one.
struct FakeDisplay
{
    explicit FakeDisplay(int width = 320, int height = 240)
        : backend(std::make_shared<kolvo::platform::FakeBackend>(width, height))
        , scoped(backend)
    {
    }
    kolvo::platform::FakeScreen &screen() { return *backend->screen(); }

    // Blocks of different colours all over the screen, so a picture that
    // decodes to black or to the wrong place cannot pass.
    void paintBlocks(int seed = 0)
    {
        const QRect r = screen().rect();
        for (int y = 0; y < r.height(); y += 16)
            for (int x = 0; x < r.width(); x += 16)
                screen().fill(QRect(x, y, 16, 16),
                              0xff000000u | (uint32_t((x * 3 + seed) & 0xff) << 16) | (uint32_t((y * 5) & 0xff) << 8)
                                  | uint32_t(((x + y + seed * 7) / 4) & 0xff));
    }

    QImage picture()
    {
        const QRect r = screen().rect();
        QImage image(r.size(), QImage::Format_RGB32);
        for (int y = 0; y < r.height(); ++y)
            for (int x = 0; x < r.width(); ++x)
                image.setPixel(x, y, screen().pixel(x, y));
        return image;
    }

    std::shared_ptr<kolvo::platform::FakeBackend> backend;
    kolvo::platform::ScopedBackend scoped;
};

// The next non-empty frame buffer of the capture, taken as the screen
// channel takes it; empty when none came within ms.
inline QByteArray takeFrame(TScreenCapture &capture, int ms = kWaitMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (!capture.fFrameReady.tryAcquire(1, 50))
            continue;
        const QByteArray frame = capture.takeOutput();
        if (!frame.isEmpty())
            return frame;
    }
    return {};
}

// Takes and decodes frames until the decoded screen equals the picture
// (exact) or comes within minPsnr of it; the records of the last frame.
inline bool decodeUntil(TScreenCapture &capture, kolvo::viewer::FrameDecoder &decoder, const QImage &expected,
                        double minPsnr, QList<kolvo::viewer::FrameRecord> *records = nullptr,
                        int ms = kWaitMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        const QByteArray frame = takeFrame(capture, int(ms - t.elapsed()) + 1);
        if (frame.isEmpty())
            return false;
        QList<kolvo::viewer::FrameRecord> got;
        if (!decoder.decodeFrameBuffer(frame, &got))
            return false;
        if (records)
            *records = got;
        if (kolvo::viewer::psnrRgb(decoder.screen(), expected) >= minPsnr)
            return true;
    }
    return false;
}

} // namespace kolvo::test
