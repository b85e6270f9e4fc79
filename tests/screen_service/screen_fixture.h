#pragma once
// A running service whose screen channels start the fake worker in place of
// the worker role, plus what the tests need around it: the worker's event
// log, its spool of frames and messages, and Viewers with a screen channel.
// To run against the real worker, start the service without the worker
// seam (fakeWorker false) on a private Xvfb and let an X client paint in
// place of the spool.

#include "service_fixture.h"
#include "viewer_screen.h"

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
    // A frame, a worker event or a packet that is due comes within this.
    static constexpr int FrameWaitMs = 5000;

    void startScreenService(const QProcessEnvironment &extra = QProcessEnvironment());
    void TearDown() override;

    QString workerDir() const { return fEnv.root() + QStringLiteral("/worker"); }
    std::vector<WorkerEvent> events() const;
    std::vector<WorkerEvent> events(const QString &what) const;
    // Waits until at least count events of that kind are logged.
    bool waitForEvents(const QString &what, size_t count, int ms) const;
    // Drops a file into the fake worker's spool (atomically, by rename).
    void spool(const QString &name, const QByteArray &body) const;
    // Process ids of every worker started so far, and whether one still runs.
    std::vector<qint64> workerPids() const;
    static bool processAlive(qint64 pid);
    bool anyWorkerAlive() const;

    // Logs on with a Viewer of the given build and opens a screen channel.
    std::unique_ptr<kolvo::viewer::ScreenClient> openScreen(const kolvo::viewer::ScreenSettings &settings,
                                                            qint32 viewerBuild = kolvo::viewer::wire::BuildNumber,
                                                            kolvo::viewer::ScreenOpening *opening = nullptr);

    std::unique_ptr<kolvo::viewer::Viewer> fViewer;
};

// Frame buffers made of compressed-bitmap records: a 36-byte header with the
// body length at offset 4, then the body.
QByteArray bitmapRecord(int bodyBytes, quint32 seed);

} // namespace kolvo::test
