// A worker of the built executable asked to end (SIGTERM) while its watch
// thread is in the middle of a marker test: it must end by itself, with code
// 0, without waiting for that test to end, and let go of what its input held.
//
// The test holds the global service marker itself and keeps its heartbeat
// still, so that each marker test of the worker runs its whole time; the
// test sees one running by the extra attachment of the marker's block.

#include <gtest/gtest.h>

#include "test_env.h"
#include "worker_peer.h"
#include "xvfb_server.h"

#include "common/app_instance_thread.h"
#include "common/global_service_marker.h"
#include "input_records.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

// Xlib last: its macros clash with the names above.
#include "x11_client.h"
#include <X11/keysym.h>

using namespace kolvo::test;
namespace input = kolvo::viewer::input;

namespace {

constexpr int ScreenWidth = 640;
constexpr int ScreenHeight = 480;
constexpr int WaitMs = 8000;
// Long enough for a worker's first watch round and its marker test.
constexpr int MarkerTestStartMs = 3 * (TAppInstanceWatchThread::CheckPauseMs + TAppInstanceThread::AliveTestMs);
constexpr int VkShift = 16;

// A global service marker whose heartbeat the test holds still.
class StillMarker
{
public:
    ~StillMarker()
    {
        if (fBlock)
            ::shmdt(fBlock);
        if (fId >= 0)
            ::shmctl(fId, IPC_RMID, nullptr);
    }

    // The block's key comes from the marker's place: create it once the
    // test's own place is in this process's environment.
    bool create()
    {
        fId = ::shmget(key_t(TGlobalServiceMarker::systemKey(0)), TAppInstanceThread::BlockSize,
                       IPC_CREAT | IPC_EXCL | TGlobalServiceMarker::BlockMode);
        void *at = fId < 0 ? reinterpret_cast<void *>(-1) : ::shmat(fId, nullptr, 0);
        if (at == reinterpret_cast<void *>(-1))
            return false;
        fBlock = static_cast<char *>(at);
        const qint32 size = TAppInstanceThread::BlockSize;
        const qint32 value = TAppInstanceThread::MarkerValue;
        const qint64 beat = 1;
        std::memcpy(fBlock, &size, sizeof(size));
        std::memcpy(fBlock + 4, &value, sizeof(value));
        std::memcpy(fBlock + 8, &beat, sizeof(beat));
        return true;
    }

    // Processes attached to the block; -1 when it cannot be told.
    int attachments() const
    {
        shmid_ds info{};
        if (fId < 0 || ::shmctl(fId, IPC_STAT, &info) != 0)
            return -1;
        return int(info.shm_nattch);
    }

private:
    int fId = -1;
    char *fBlock = nullptr;
};

class WorkerStop : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fXvfb.start(ScreenWidth, ScreenHeight)) << "Xvfb did not start";
        fEnv.applyToThisProcess();
        ASSERT_TRUE(fMarker.create());
        QProcessEnvironment e = fEnv.environment();
        e.insert(QStringLiteral("DISPLAY"), QString::fromStdString(fXvfb.displayName()));
        e.remove(QStringLiteral("XAUTHORITY"));
        fPath = WorkerPeer::endpointPath(fEnv.runtimeDir(), QStringLiteral("61"));
        ASSERT_TRUE(fWorker.start({QStringLiteral("-work"), QStringLiteral("-ipc"), QStringLiteral("61")}, e));
        QByteArray record;
        ASSERT_TRUE(waitFor([&] { return WorkerPeer::termSessionInfo(fPath, record); }, WaitMs));
    }

    void TearDown() override { fWorker.kill(); }

    // Held-input records in the worker's runtime folder.
    QStringList heldInputRecords() const
    {
        return QDir(QFileInfo(fPath).absolutePath()).entryList({QStringLiteral("held-input-*")}, QDir::Files);
    }

    XvfbServer fXvfb;
    IsolatedEnv fEnv;
    StillMarker fMarker;
    RoleProcess fWorker;
    QString fPath;
};

} // namespace

// The parameter: how far into the marker test the request comes, in ms.
TEST_P(WorkerStop, EndsWithinTheGraceDuringAMarkerTest)
{
    X11Client x(fXvfb.displayName());
    WorkerPeer screen(fPath);
    WorkerPeer in(fPath);
    ASSERT_TRUE(screen.connectToWorker());
    ASSERT_TRUE(screen.openScreen(501, WorkerPeer::settingsRecord(0), WorkerPeer::viewerVersion(), true, false));
    WorkerPeer::Packet packet;
    ASSERT_TRUE(screen.readUntil(1, packet, WaitMs));
    ASSERT_TRUE(in.connectToWorker());
    ASSERT_TRUE(in.openInput(501));
    ASSERT_TRUE(in.sendInput(1, input::keyDown(VkShift)));
    ASSERT_TRUE(waitFor([&] { return x.keyDown(XK_Shift_L); }, WaitMs));
    ASSERT_FALSE(heldInputRecords().isEmpty());

    // The start of a marker test: the worker attaches beside the test.
    ASSERT_TRUE(waitFor([&] { return fMarker.attachments() == 1; }, MarkerTestStartMs));
    QElapsedTimer test;
    ASSERT_TRUE(waitFor(
        [&] {
            if (fMarker.attachments() < 2)
                return false;
            test.start();
            return true;
        },
        MarkerTestStartMs));
    QThread::msleep(unsigned(GetParam()));
    ASSERT_GE(fMarker.attachments(), 2) << "the marker test ended before the request";
    ASSERT_LT(test.elapsed(), TAppInstanceThread::AliveTestMs);

    fWorker.terminate();
    ASSERT_TRUE(fWorker.waitForExit(WaitMs));
    // Gone before the marker test it was in would have ended by itself: the
    // test did not hold the stop. (How soon after the request is the
    // machine's speed; the service's kill after its grace is the bound for
    // a worker that is slow to end, and the next worker releases what a
    // killed one held.)
    EXPECT_LT(test.elapsed(), TAppInstanceThread::AliveTestMs) << "the stop waited for the marker test";
    EXPECT_EQ(fWorker.exitCode(), 0);
    EXPECT_FALSE(fWorker.crashed());
    const QString err = fWorker.standardError();
    EXPECT_FALSE(err.contains(QStringLiteral("Sanitizer"))) << err.toStdString();
    EXPECT_TRUE(heldInputRecords().isEmpty()) << heldInputRecords().join(' ').toStdString();
    EXPECT_TRUE(x.keysDown().empty());
    EXPECT_EQ(fMarker.attachments(), 1);
}

INSTANTIATE_TEST_SUITE_P(IntoTheTest, WorkerStop, ::testing::Values(0, 150, 1100, 2300, 3600),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return QStringLiteral("at%1ms").arg(info.param).toStdString();
                         });
