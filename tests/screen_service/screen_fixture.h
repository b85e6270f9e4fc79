#pragma once
// A running service whose screen channels start either the fake worker in
// place of the worker role (its event log and its spool of frames and
// messages) or the real worker on a private Xvfb of a known size (its pids
// from the service's children, its log lines from the service's stderr),
// plus Viewers with a screen channel.

#include "service_fixture.h"
#include "viewer_screen.h"
#include "xvfb_server.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace kolvo::test {

struct WorkerEvent
{
    qint64 ms = 0;
    qint64 pid = 0;
    QString what;   // first word: start, listening, kind3, kind4, kind5, input1, ...
    QString rest;   // the words after it
};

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

    // Logs on with a Viewer of the given build and opens a screen channel.
    std::unique_ptr<kolvo::viewer::ScreenClient> openScreen(const kolvo::viewer::ScreenSettings &settings,
                                                            qint32 viewerBuild = kolvo::viewer::wire::BuildNumber,
                                                            kolvo::viewer::ScreenOpening *opening = nullptr);

    std::unique_ptr<kolvo::viewer::Viewer> fViewer;
    XvfbServer fXvfb;
    bool fRealWorker = false;
    std::vector<qint64> fSeenWorkers;
};

// Frame buffers made of compressed-bitmap records: a 36-byte header with the
// body length at offset 4, then the body.
QByteArray bitmapRecord(int bodyBytes, quint32 seed);

} // namespace kolvo::test
