/*
 * Starts the service with either the fake worker, which is driven through files in a worker
 * directory, or a real worker on an Xvfb display, and connects a Viewer to the service's port. The
 * fake worker's doings are read back from lines of events.log, and frames or data are handed to it
 * by spooling files into its out directory. Worker processes are found from "start" events, or for
 * the real worker from the service's children that carry -work and -ipc. TearDown kills any that
 * outlive the service. HeldScreen keeps one screen channel reading on its own thread, so many can
 * stay open at once, and stillHeld checks that each of them still is.
 */
#include "screen_fixture.h"

#include "process_tree.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <csignal>

namespace kolvo::test {

using namespace kolvo::viewer;

void ScreenFixture::startScreenService(const QProcessEnvironment &extra)
{
    // spool renames finished files into this out directory, so it must exist before the worker
    // starts.
    ASSERT_TRUE(QDir().mkpath(workerDir() + QStringLiteral("/out")));
    QProcessEnvironment env = extra;
    env.insert(QStringLiteral("KOLVO_HOST_TEST_WORKER_EXE"), QStringLiteral(KOLVO_FAKE_WORKER_EXE));
    env.insert(QStringLiteral("KOLVO_FAKE_WORKER_DIR"), workerDir());
    env.insert(QStringLiteral("KOLVO_FAKE_WORKER_SIZE"), QStringLiteral("%1x%2").arg(FakeWidth).arg(FakeHeight));
    startService(env);
    fViewer = std::make_unique<Viewer>(QStringLiteral("127.0.0.1"), fPort);
}

void ScreenFixture::startRealScreenService(int width, int height, const QProcessEnvironment &extra)
{
    // The screen path is tested on a display of its own, never skipped.
    ASSERT_TRUE(fXvfb.start(width, height)) << "Xvfb did not start";
    fRealWorker = true;
    QProcessEnvironment env = extra;
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(fXvfb.displayName()));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.screen.debug=true"));
    fService.setErrorFile(fEnv.root() + QStringLiteral("/service.err"));
    startService(env);
    fViewer = std::make_unique<Viewer>(QStringLiteral("127.0.0.1"), fPort);
}

int ScreenFixture::inputChannelsOpened()
{
    return int(serviceStderr().count(QStringLiteral("worker input channel opened")));
}

std::vector<std::pair<qint64, QString>> ScreenFixture::liveWorkers()
{
    std::vector<std::pair<qint64, QString>> out;
    if (!fService.isRunning())
        return out;
    for (const ChildProcess &child : childProcesses(fService.pid())) {
        // indexOf gives -1 when -ipc is absent, and the bound check makes sure a value follows it;
        // the pid is kept with that value.
        const int at = int(child.arguments.indexOf(QStringLiteral("-ipc")));
        if (!child.arguments.contains(QStringLiteral("-work")) || at < 0 || at + 1 >= child.arguments.size())
            continue;
        out.emplace_back(child.pid, child.arguments.at(at + 1));
        // fSeenWorkers only grows, so workerPids still returns real workers that have since left
        // the child list.
        if (std::find(fSeenWorkers.begin(), fSeenWorkers.end(), child.pid) == fSeenWorkers.end())
            fSeenWorkers.push_back(child.pid);
    }
    return out;
}

void ScreenFixture::TearDown()
{
    // One last look records the real workers' pids before the service goes, so they can be killed
    // below.
    if (fRealWorker)
        liveWorkers();
    ServiceFixture::TearDown();
    // The fake worker dies with its service; anything left is ended here.
    for (qint64 pid : workerPids()) {
        if (processAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
}

std::vector<WorkerEvent> ScreenFixture::events() const
{
    std::vector<WorkerEvent> out;
    QFile file(workerDir() + QStringLiteral("/events.log"));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    // The trailing empty piece after the last newline has fewer than three words and is skipped.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 3)
            continue;
        WorkerEvent e;
        e.ms = words[0].toLongLong();
        e.pid = words[1].toLongLong();
        e.what = QString::fromLatin1(words[2]);
        // rest starts after the three words and their three spaces: for "12 345 kind3 abc" the
        // offset is 2+3+5+3 = 13, giving "abc"; with only three words rest is empty.
        e.rest = QString::fromLatin1(line.mid(words[0].size() + words[1].size() + words[2].size() + 3));
        out.push_back(e);
    }
    return out;
}

std::vector<WorkerEvent> ScreenFixture::events(const QString &what) const
{
    std::vector<WorkerEvent> out;
    for (const WorkerEvent &e : events()) {
        if (e.what == what)
            out.push_back(e);
    }
    return out;
}

bool ScreenFixture::waitForEvents(const QString &what, size_t count, int ms) const
{
    // Each poll reads and parses the whole log again.
    return waitFor([&] { return events(what).size() >= count; }, ms);
}

void ScreenFixture::spool(const QString &name, const QByteArray &body) const
{
    // Writing under a .part name and then renaming means a file appears under out/ only once it is
    // fully written.
    const QString tmp = workerDir() + QStringLiteral("/") + name + QStringLiteral(".part");
    QFile file(tmp);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(body), body.size());
    file.close();
    ASSERT_TRUE(QFile::rename(tmp, workerDir() + QStringLiteral("/out/") + name));
}

std::vector<qint64> ScreenFixture::workerPids() const
{
    // A real worker writes no events.log, so its pids come only from liveWorkers looks.
    if (fRealWorker)
        return fSeenWorkers;
    std::vector<qint64> pids;
    for (const WorkerEvent &e : events(QStringLiteral("start")))
        pids.push_back(e.pid);
    return pids;
}

bool ScreenFixture::processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name in stat may hold parentheses, so the state letter is found two places after
    // the last ')'. A zombie, state 'Z', counts as dead, and so does a missing file.
    const int close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z';
}

bool ScreenFixture::anyWorkerAlive() const
{
    for (qint64 pid : workerPids()) {
        if (processAlive(pid))
            return true;
    }
    return false;
}

::testing::AssertionResult ScreenFixture::stillHeld(const std::vector<std::unique_ptr<HeldScreen>> &held, int ms)
{
    // A look under way may have begun before the call: two more end after it.
    std::vector<long long> from;
    // A snapshot of each channel's look count. A channel passes once the host has closed it or two
    // more looks have ended. The result of waitFor is ignored, and the verdict comes from checking
    // again below.
    for (const auto &h : held)
        from.push_back(h->looks());
    const auto looked = [&](size_t i) { return held[i]->hostClosed() || held[i]->looks() >= from[i] + 2; };
    waitFor(
        [&] {
            for (size_t i = 0; i < held.size(); ++i) {
                if (!looked(i))
                    return false;
            }
            return true;
        },
        ms);
    QStringList wrong;
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i]->hostClosed())
            wrong << QStringLiteral("channel %1 ended by the host").arg(i);
        else if (!looked(i))
            wrong << QStringLiteral("channel %1 not looked at within %2 ms").arg(i).arg(ms);
    }
    if (wrong.isEmpty())
        return ::testing::AssertionSuccess();
    QStringList lines;
    for (const QString &line : serviceStderr().split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral("screen channel")))
            lines << line;
    }
    return ::testing::AssertionFailure() << wrong.join(QStringLiteral("; ")).toStdString() << "\nservice:\n"
                                         << lines.join(QLatin1Char('\n')).toStdString();
}

std::unique_ptr<ScreenClient> ScreenFixture::openScreen(const ScreenSettings &settings, qint32 viewerBuild,
                                                        ScreenOpening *opening)
{
    LogonOptions o;
    o.passwords = QStringList{Password};
    o.viewerBuild = viewerBuild;
    const LogonResult r = fViewer->logon(Viewer::newSessionId(), o);
    EXPECT_TRUE(r.ok()) << r.error.toStdString();
    if (!r.ok())
        return nullptr;
    // zstd needs a build above 70269 on both sides.
    auto client = std::make_unique<ScreenClient>(*fViewer, r.session, viewerBuild > 70269);
    // A failed opening gives nullptr, and the test's ASSERT_TRUE on it stops the test.
    if (!client->open(settings.toXml(), opening))
        return nullptr;
    return client;
}

HeldScreen::HeldScreen(Viewer &viewer, Session session) : fViewer(viewer), fSession(std::move(session))
{
}

HeldScreen::~HeldScreen()
{
    // run sees fLeave only between looks, so joining can take up to LookMs.
    fLeave = true;
    if (fThread.joinable())
        fThread.join();
}

bool HeldScreen::open()
{
    // Only one thread per HeldScreen, so a second open returns false.
    if (fThread.joinable())
        return false;
    std::future<bool> opened = fOpened.get_future();
    fThread = std::thread([this] { run(); });
    // Blocks until run has tried the opening.
    return opened.get();
}

void HeldScreen::run()
{
    ScreenClient client(fViewer, fSession);
    const bool opened = client.open(ScreenSettings{}.toXml());
    // Set before the loop. If the opening failed, the loop is skipped and fStopped is set to
    // false.
    fOpened.set_value(opened);
    bool stopped = false;
    while (opened && !fLeave && !fHostClosed) {
        // A nonzero fStopWithinMs is the request to stop, and it is checked once per look.
        if (const int ms = fStopWithinMs.load()) {
            stopped = client.stop() && client.waitClosed(ms);
            break;
        }
        ScreenPacket p;
        if (client.readPacket(p, LookMs)) {
            // One piece per frame for this Viewer's build.
            if (p.code == screen::FrameData)
                client.ack();
        } else if (!client.link().isOpen()) {
            fHostClosed = true;
        }
        // Counted on every turn, whether or not a packet came.
        ++fLooks;
    }
    fStopped.set_value(stopped);
}

bool HeldScreen::stopAndWaitClosed(int ms)
{
    if (!fThread.joinable())
        return false;
    // If the loop has already ended because the host closed the channel, fStopped is already false
    // and this returns at once.
    std::future<bool> stopped = fStopped.get_future();
    fStopWithinMs = ms;
    return stopped.get();
}

QByteArray bitmapRecord(int bodyBytes, quint32 seed)
{
    // A 36-byte header whose bytes 4 to 7 hold the body length, low byte first, for example 1000
    // gives e8 03 00 00. The body is pseudo-random from the seed, so equal seeds give equal bytes.
    QByteArray header(36, '\0');
    for (int i = 0; i < 4; ++i)
        header[4 + i] = char((quint32(bodyBytes) >> (8 * i)) & 0xFF);
    QByteArray body(bodyBytes, '\0');
    QRandomGenerator rng(seed);
    for (int i = 0; i < bodyBytes; ++i)
        body[i] = char(rng.generate() & 0xFF);
    return header + body;
}

} // namespace kolvo::test
