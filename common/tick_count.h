#pragma once
// Process-wide monotonic millisecond tick and wall-clock milliseconds.
// Every time-out, heartbeat and keep-alive in a process is measured on this
// tick, so all of them count from the same process start.

#include <QElapsedTimer>
#include <QRecursiveMutex>
#include <QtGlobal>

class TTickCount
{
public:
    struct Record
    {
        Record() { timer.start(); }
        QElapsedTimer timer;
        QRecursiveMutex mutex;
    };

    // Milliseconds since the process started (0 before static initialisation).
    static qint64 getTickCount();
    // Wall-clock milliseconds since 1970-01-01 00:00 UTC.
    static qint64 msecSinceEpoch();

    // Started during static initialisation and never freed: threads still
    // running while statics are destroyed may keep asking for the tick.
    static inline Record *fCurrent = new Record();
};
