/*
 * Reads the shared process tick under its record's mutex, and converts the system clock into whole
 * milliseconds.
 */
#include "common/tick_count.h"

#include <chrono>

qint64 TTickCount::getTickCount()
{
    Record *rec = fCurrent;
    if (!rec)
        return 0;
    QMutexLocker lock(&rec->mutex);
    return rec->timer.elapsed();
}

qint64 TTickCount::msecSinceEpoch()
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Integer division truncates, dropping the sub-millisecond part.
    return static_cast<qint64>(us / 1000);
}
