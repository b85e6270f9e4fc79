/*
 * Runs one background thread that tests the named marker again and again and publishes each
 * verdict under the mutex, with the ticks at which its test began and ended. The GUI side reads
 * them through the two verdict queries. start first stops and joins any earlier thread. stop sets
 * the flag, which also cuts short the alive test under way, then joins.
 */
#include "ui/service_watch.h"

#include "common/app_instance_thread.h"
#include "common/tick_count.h"

#include <chrono>

void TServiceWatch::start(const QString &aMarker)
{
    stop();
    fStop = false;
    fThread = std::thread([this, aMarker] { run(aMarker); });
}

void TServiceWatch::stop()
{
    fStop = true;
    if (fThread.joinable())
        fThread.join();
}

bool TServiceWatch::verdictEndedSince(qint64 aTick, bool &aRuns) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (fEndedTick < 0 || fEndedTick < aTick)
        return false;
    aRuns = fRuns;
    return true;
}

bool TServiceWatch::verdictBegunSince(qint64 aTick, bool &aRuns) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (fBeganTick < 0 || fBeganTick < aTick)
        return false;
    aRuns = fRuns;
    return true;
}

void TServiceWatch::run(const QString &aMarker)
{
    while (!fStop) {
        const qint64 began = TTickCount::getTickCount();
        const bool exists = TAppInstanceThread::isMutexExists(aMarker);
        const bool runs = exists && TAppInstanceThread::isMutexAlive(aMarker, TAppInstanceThread::AliveTestMs,
                                                                     [this] { return fStop.load(); });
        // A test cut short by stop is thrown away, not published.
        if (fStop)
            return;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fRuns = runs;
            fBeganTick = began;
            fEndedTick = TTickCount::getTickCount();
        }
        // A missing marker, or a guard that answers at once, is asked again
        // only after a pause.
        const qint64 took = TTickCount::getTickCount() - began;
        // The pause is the whole MissingPollMs, not what is left of it: a 50-ms test waits 200 ms
        // more, and a 1-s test does not wait.
        if (!exists || took < MissingPollMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(MissingPollMs));
    }
}
