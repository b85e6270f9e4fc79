#pragma once
// Whether the user's service runs, told by its marker's heartbeat as the
// roles tell it (a killed service leaves a marker that no longer beats), and
// kept current beside a window: one test takes up to a heartbeat while the
// service runs and seconds for a marker that has stopped beating, too long to
// make a click wait for. Owned by the window; its thread tests the marker
// again and again until the window lets it go.

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <thread>

class TServiceWatch
{
public:
    // A verdict at most this old still speaks for now: while the service
    // runs, a new one comes at least once a heartbeat.
    static constexpr int FreshVerdictMs = 3000;
    // How often a missing marker, or one whose guard answered at once, is
    // looked at again.
    static constexpr int MissingPollMs = 200;

    TServiceWatch() = default;
    ~TServiceWatch() { stop(); }
    TServiceWatch(const TServiceWatch &) = delete;
    TServiceWatch &operator=(const TServiceWatch &) = delete;

    // Starts watching the marker of that name.
    void start(const QString &aMarker);
    // Ends the test under way and joins the thread.
    void stop();
    bool running() const { return fThread.joinable(); }
    // The last verdict, when its test ended at or after aTick (monotonic
    // ms); false while there is none.
    bool verdictEndedSince(qint64 aTick, bool &aRuns) const;
    // The last verdict, when its test began at or after aTick: one that
    // cannot have seen what was there before.
    bool verdictBegunSince(qint64 aTick, bool &aRuns) const;

private:
    void run(const QString &aMarker);

    std::thread fThread;
    std::atomic<bool> fStop{false};
    mutable std::mutex fMutex;
    bool fRuns = false;
    qint64 fBeganTick = -1;
    qint64 fEndedTick = -1;
};
