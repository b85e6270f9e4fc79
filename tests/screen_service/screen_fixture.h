#pragma once
// A running service whose screen channels start either the fake worker in
// place of the worker role (its event log and its spool of frames and
// messages) or the real worker on a private Xvfb of a known size (its pids
// from the service's children, its log lines from the service's stderr),
// plus Viewers with a screen channel, and channels held open in threads of
// their own.

#include "service_fixture.h"
#include "viewer_screen.h"
#include "xvfb_server.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kolvo::test {

struct WorkerEvent
{
    qint64 ms = 0;
    qint64 pid = 0;
    QString what;   // first word: start, listening, kind3, kind4, kind5, input1, ...
    QString rest;   // the words after it
};

class HeldScreen;

class ScreenFixture : public ServiceFixture
{
protected:
    static constexpr int FakeWidth = 1280;
    static constexpr int FakeHeight = 800;
    // The private display of the real-worker tests.
    static constexpr int RealWidth = 1280;
    static constexpr int RealHeight = 800;
    // A frame, a worker event or a packet that is due comes within this.
    static constexpr int FrameWaitMs = 5000;

    void startScreenService(const QProcessEnvironment &extra = QProcessEnvironment());
    // The service with its own workers on a private Xvfb of that size; the
    // workers' screen log is on.
    void startRealScreenService(int width = RealWidth, int height = RealHeight,
                                const QProcessEnvironment &extra = QProcessEnvironment());
    void TearDown() override;

    // The private display of the real workers (":N").
    std::string display() const { return fXvfb.displayName(); }
    // Worker channels of kind 4 that real workers opened so far.
    int inputChannelsOpened();
    // The live real workers' ids ("-ipc" word) by pid.
    std::vector<std::pair<qint64, QString>> liveWorkers();

    QString workerDir() const { return fEnv.root() + QStringLiteral("/worker"); }
    std::vector<WorkerEvent> events() const;
    std::vector<WorkerEvent> events(const QString &what) const;
    // Waits until at least count events of that kind are logged.
    bool waitForEvents(const QString &what, size_t count, int ms) const;
    // Drops a file into the fake worker's spool (atomically, by rename).
    void spool(const QString &name, const QByteArray &body) const;
    // Process ids of every worker started (or, for real workers, seen) so
    // far, and whether one still runs.
    std::vector<qint64> workerPids() const;
    static bool processAlive(qint64 pid);
    bool anyWorkerAlive() const;

    // Every channel in held is still open, as looks at them begun after the
    // call find within ms; else which ones the host ended, with the
    // service's screen-channel lines (its debug lines, when on, say why).
    ::testing::AssertionResult stillHeld(const std::vector<std::unique_ptr<HeldScreen>> &held, int ms);

    // Logs on with a Viewer of the given build and opens a screen channel.
    std::unique_ptr<kolvo::viewer::ScreenClient> openScreen(const kolvo::viewer::ScreenSettings &settings,
                                                            qint32 viewerBuild = kolvo::viewer::wire::BuildNumber,
                                                            kolvo::viewer::ScreenOpening *opening = nullptr);

    std::unique_ptr<kolvo::viewer::Viewer> fViewer;
    XvfbServer fXvfb;
    bool fRealWorker = false;
    std::vector<qint64> fSeenWorkers;
};

// A screen channel held open as a watching Viewer holds it, for as long as a
// test lasts: a thread of its own opens it, then reads everything the host
// sends, acknowledges each frame and keeps the channel and its session alive
// (the client's own keep-alives while it reads). The client is used by that
// thread alone (its socket belongs to the thread that opened it).
class HeldScreen
{
public:
    // A look at the channel takes about this long when nothing comes.
    static constexpr int LookMs = 200;

    HeldScreen(kolvo::viewer::Viewer &viewer, kolvo::viewer::Session session);
    // Leaves the channel (its connection is dropped) and ends the thread.
    ~HeldScreen();
    HeldScreen(const HeldScreen &) = delete;
    HeldScreen &operator=(const HeldScreen &) = delete;

    // Opens the channel (once) with a record of the default settings;
    // whether it opened (the client's own waits bound it).
    bool open();
    // The host closed the channel (seen by a look at it).
    bool hostClosed() const { return fHostClosed; }
    // Looks at the channel ended so far.
    long long looks() const { return fLooks; }
    // Sends the stop code and waits until the host closes the channel
    // (once; false when the channel had already ended).
    bool stopAndWaitClosed(int ms);

private:
    void run();

    kolvo::viewer::Viewer &fViewer;
    const kolvo::viewer::Session fSession;
    std::promise<bool> fOpened;
    std::promise<bool> fStopped;
    std::atomic<bool> fLeave{false};
    std::atomic<int> fStopWithinMs{0};
    std::atomic<bool> fHostClosed{false};
    std::atomic<long long> fLooks{0};
    std::thread fThread;
};

// Frame buffers made of compressed-bitmap records: a 36-byte header with the
// body length at offset 4, then the body.
QByteArray bitmapRecord(int bodyBytes, quint32 seed);

} // namespace kolvo::test
