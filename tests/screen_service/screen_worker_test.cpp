// The worker's life under a screen channel: a killed worker is replaced
// under a new id while the channel and the session stay; a stopping service
// leaves no worker; a Viewer that stops reading ends its channel by the
// backlog rule while the service's memory stays bounded.

#include "screen_fixture.h"

#include "common/local_endpoint.h"

#include <QElapsedTimer>
#include <QFile>

#include <chrono>
#include <csignal>

using namespace kolvo::viewer;
using kolvo::test::bitmapRecord;
using kolvo::test::ScreenFixture;
using kolvo::test::waitFor;

namespace {

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace

class ScreenWorker : public ScreenFixture
{
};

TEST_F(ScreenWorker, KilledWorkerIsReplacedUnderANewIdAndTheSessionLives)
{
    startScreenService();
    auto screen = openScreen(ScreenSettings{});
    ASSERT_TRUE(screen);
    ASSERT_TRUE(waitForEvents(QStringLiteral("kind3"), 1, FrameWaitMs));
    const auto first = events(QStringLiteral("start")).front();
    fEnv.applyToThisProcess();
    const QString oldSocket = TLocalEndpoint::path(QStringLiteral("kolvo_ipc_") + first.rest);
    ASSERT_TRUE(QFile::exists(oldSocket));

    // New settings from the worker reach the next kind-3 opening.
    wire::Message changed;
    changed.code = 1;
    ScreenSettings vp8;
    vp8.codecType = 1;
    vp8.screenWidth = 640;
    changed.data = vp8.toXml();
    spool(QStringLiteral("0.msg"), changed.toXml());
    ASSERT_TRUE(waitForEvents(QStringLiteral("sent3"), 1, FrameWaitMs));
    QThread::msleep(300);

    const qint64 killedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    ASSERT_EQ(::kill(pid_t(first.pid), SIGKILL), 0);
    // Only "no frame" until the new worker answers (the relay finds the lost
    // worker by its read stall, 4 s on a local socket).
    QElapsedTimer t;
    t.start();
    ScreenPacket p;
    while (events(QStringLiteral("kind3")).size() < 2 && t.elapsed() < 12000) {
        ASSERT_TRUE(screen->readPacket(p, 6000));
        EXPECT_EQ(p.code, screen::NoFrame);
    }
    ASSERT_EQ(events(QStringLiteral("kind3")).size(), 2u);
    const auto starts = events(QStringLiteral("start"));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1].pid, first.pid);
    EXPECT_NE(starts[1].rest, first.rest);
    // Noticed within a poll of the supervision, then a pause of a second.
    EXPECT_LT(starts[1].ms - killedAt, 2500);
    EXPECT_FALSE(QFile::exists(oldSocket));
    const auto kind3 = events(QStringLiteral("kind3"));
    EXPECT_EQ(kind3[1].rest.section(' ', 0, 0), kind3[0].rest.section(' ', 0, 0));
    ScreenSettings reopened;
    ScreenSettings::fromXml(QByteArray::fromBase64(kind3[1].rest.section("record=", 1).toLatin1()), reopened);
    EXPECT_EQ(reopened.codecType, 1u);
    EXPECT_EQ(reopened.screenWidth, 640u);

    const QByteArray frame = bitmapRecord(5000, 9);
    spool(QStringLiteral("1.frame"), frame);
    ScreenFrame f;
    ASSERT_TRUE(screen->readFrame(f, FrameWaitMs));
    EXPECT_EQ(f.bytes(), frame);
    const CommandResult echo = fViewer->command(screen->session(), 1, {QStringLiteral("still here")});
    EXPECT_TRUE(echo.done) << echo.error.toStdString();
}

TEST_F(ScreenWorker, StoppedServiceLeavesNoWorker)
{
    startScreenService();
    auto a = openScreen(ScreenSettings{});
    auto b = openScreen(ScreenSettings{});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(waitForEvents(QStringLiteral("kind3"), 2, FrameWaitMs));
    ASSERT_TRUE(anyWorkerAlive());
    fService.terminate();
    ASSERT_TRUE(fService.waitForExit(15000));
    EXPECT_FALSE(fService.crashed());
    EXPECT_EQ(fService.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return !anyWorkerAlive(); }, 3000));
    const QString err = fService.standardError();
    EXPECT_FALSE(err.contains(QStringLiteral("Sanitizer"))) << err.toStdString();
}

TEST_F(ScreenWorker, ViewerThatStopsReadingEndsItsChannelWithBoundedMemory)
{
    // A small quarantine, so that the resident size shows what is held.
    QProcessEnvironment env;
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:quarantine_size_mb=8"));
    startScreenService(env);
    auto screen = openScreen(ScreenSettings{});
    ASSERT_TRUE(screen);
    ScreenPacket p;
    ASSERT_TRUE(screen->readPacket(p, FrameWaitMs));
    const qint64 pid = fService.pid();
    const qint64 before = residentKiB(pid);
    // 4 MB frames as fast as the service takes them; the Viewer reads
    // nothing more and only keeps its channel alive.
    screen->link().stopReading();
    spool(QStringLiteral("repeat.frame"), bitmapRecord(4 * 1024 * 1024, 1));
    qint64 peak = before;
    QElapsedTimer t;
    t.start();
    bool closed = false;
    while (!closed && t.elapsed() < 60000) {
        screen->keepAlive();
        peak = qMax(peak, residentKiB(pid));
        QThread::msleep(250);
        // While the channel lives its worker runs (or is restarted).
        closed = !anyWorkerAlive();
    }
    EXPECT_TRUE(closed);
    // The backlog is held below its bound (64 MiB beyond one 4 MB frame).
    EXPECT_LT(peak - before, 160 * 1024) << "KiB before " << before << " peak " << peak;
    EXPECT_TRUE(serviceAlive());
    const Session fresh = logonOk();
    EXPECT_TRUE(fresh.valid());
}
