#pragma once
// The Viewers whose cost to the service the screen benchmarks compare: one
// that acknowledges every frame at once, one that acknowledges 900 ms late,
// and one that stops reading.

#include "bench_service_process.h"
#include "viewer_screen.h"

#include <QElapsedTimer>
#include <QThread>

enum class ViewerKind { Prompt = 0, Late = 1, NotReading = 2 };

// The service's peak resident size (KiB) while the Viewer of that kind
// keeps its screen channel for ms.
inline qint64 peakServiceKiB(kolvo::viewer::ScreenClient &screen, qint64 servicePid, ViewerKind kind, int ms)
{
    constexpr int LateAckMs = 900;
    constexpr int KeepAlivePauseMs = 100;
    constexpr int FrameReadMs = 2000;
    if (kind == ViewerKind::NotReading)
        screen.link().stopReading();
    qint64 peak = processResidentKiB(servicePid);
    QElapsedTimer t;
    t.start();
    kolvo::viewer::ScreenFrame f;
    while (t.elapsed() < ms) {
        if (kind == ViewerKind::NotReading) {
            screen.keepAlive();
            QThread::msleep(KeepAlivePauseMs);
        } else if (screen.readFrame(f, FrameReadMs)) {
            if (kind == ViewerKind::Late)
                QThread::msleep(LateAckMs);
            screen.ack();
        }
        peak = qMax(peak, processResidentKiB(servicePid));
    }
    return peak;
}
