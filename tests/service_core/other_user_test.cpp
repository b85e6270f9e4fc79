// A service of a second user id beside a running one, with real processes:
// it meets the running service's global marker and is refused, whatever its
// temp folder, it cannot change that marker, and once the running service was
// killed it starts, although it cannot remove the marker that the killed one
// left. And blocks that a second user leaves under every key the marker could
// use, without running a service, never keep a service from starting; nor do
// the blocks and the semaphore that another user leaves for a user's own
// marker. A user whose marker keys another user learnt from the kernel's list
// while its service ran, or who can make no block at all, still gets a
// service that serves, keeps its panel and its screen worker, and refuses a
// second start.

#include "common/app_instance_thread.h"
#include "common/beat_blocks.h"
#include "common/global_service_marker.h"
#include "common/user_marker.h"
#include "host/records/host_opt.h"
#include "other_users.h"
#include "process_tree.h"
#include "screen_fixture.h"
#include "test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

// After Qt's headers: Xlib's macros break them.
#include "x11_client.h"

using kolvo::test::FrameGapMs;
using kolvo::test::IsolatedEnv;
using kolvo::test::NobodyGid;
using kolvo::test::NobodyUid;
using kolvo::test::RoleProcess;
using kolvo::test::SmallScreenHeight;
using kolvo::test::SmallScreenWidth;
using kolvo::test::waitFor;
using kolvo::test::WatchedMs;

namespace {

// A user and group id that no account of a test machine is expected to use.
constexpr uid_t OtherUid = 64123;
constexpr gid_t OtherGid = 64123;
// Generous: a sanitizer build starts slowly on a loaded machine.
constexpr int MarkerUpMs = 40000;
constexpr int RefusalMs = 30000;
constexpr int StopMs = 15000;
// A killed service's marker reads as not alive after one liveness test.
constexpr int StartAfterKillMs = 10000;

bool canConnect(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(500);
}

void writePort(const IsolatedEnv &env, quint16 port)
{
    ASSERT_TRUE(QDir().mkpath(env.settingsDir()));
    THostOpt opt(env.settingsDir() + QStringLiteral("/host_settings.xml"));
    opt.fGeneral.fPort = port;
    ASSERT_TRUE(opt.save(true));
}

bool chownTree(const QString &root, uid_t uid, gid_t gid)
{
    bool ok = ::lchown(QFile::encodeName(root).constData(), uid, gid) == 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), uid, gid) == 0 && ok;
    return ok;
}

// The System V block standing in a slot of the global service marker.
struct SlotBlock
{
    int id = -1;
    uid_t owner = 0;
    mode_t mode = 0;
};

bool slotBlock(int slot, SlotBlock &block)
{
    const int id = ::shmget(key_t(TGlobalServiceMarker::systemKey(slot)), 0, 0);
    shmid_ds info{};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0)
        return false;
    block = {id, info.shm_perm.uid, mode_t(info.shm_perm.mode & 0777)};
    return true;
}

bool copyExecutable(const QString &from, const QString &to)
{
    return QFile::copy(from, to) && ::chmod(QFile::encodeName(to).constData(), 0755) == 0;
}

// What a process of the second user may do to a block, tried in a child that
// has dropped to that user: bits of the exit code.
enum Tried { ReadFails = 1, WriteWorks = 2, RemoveWorks = 4, NotDropped = 8 };

int tryAsOtherUser(int id)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: this process has other threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(OtherGid, OtherGid, OtherGid) != 0 ||
            ::setresuid(OtherUid, OtherUid, OtherUid) != 0)
            ::_exit(NotDropped);
        int result = 0;
        void *read = ::shmat(id, nullptr, SHM_RDONLY);
        if (read == reinterpret_cast<void *>(-1))
            result |= ReadFails;
        else
            ::shmdt(read);
        void *write = ::shmat(id, nullptr, 0);
        if (write != reinterpret_cast<void *>(-1)) {
            result |= WriteWorks;
            ::shmdt(write);
        }
        if (::shmctl(id, IPC_RMID, nullptr) == 0)
            result |= RemoveWorks;
        ::_exit(result);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A service of the second user (or a program of another user id): started
// through setpriv with that user's ids and no supplementary groups; ended
// (with what it started) here.
class OtherUserService
{
public:
    OtherUserService(const QString &executable, const QProcessEnvironment &env, const QStringList &args = {},
                     uid_t uid = OtherUid, gid_t gid = OtherGid)
    {
        fProcess.setProcessEnvironment(env);
        fProcess.start(QStringLiteral("setpriv"),
                       QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                                   QStringLiteral("--clear-groups"), QStringLiteral("--"), executable} +
                           args);
    }
    ~OtherUserService()
    {
        if (fProcess.state() != QProcess::NotRunning) {
            ::kill(pid_t(fProcess.processId()), SIGTERM);
            if (!fProcess.waitForFinished(StopMs)) {
                fProcess.kill();
                fProcess.waitForFinished(5000);
            }
        }
    }
    bool started() { return fProcess.waitForStarted(10000); }
    bool waitForExit(int ms) { return fProcess.waitForFinished(ms); }
    bool running() const { return fProcess.state() != QProcess::NotRunning; }
    // setpriv runs the program in its own place.
    qint64 pid() const { return fProcess.processId(); }
    int exitCode() const { return fProcess.exitCode(); }
    QString standardError()
    {
        fErr += fProcess.readAllStandardError();
        return QString::fromLocal8Bit(fErr);
    }
    QString standardOutput()
    {
        fOut += fProcess.readAllStandardOutput();
        return QString::fromLocal8Bit(fOut);
    }

private:
    QProcess fProcess;
    QByteArray fErr;
    QByteArray fOut;
};


} // namespace

TEST(OtherUserService, IsRefusedCannotTouchTheMarkerAndStartsOnceTheServiceWasKilled)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a service under a second user id needs root";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    kolvo::test::OrphanReaper reaper;
    IsolatedEnv first;
    first.applyToThisProcess();
    IsolatedEnv second;
    const quint16 firstPort = kolvo::test::freePort();
    ASSERT_NO_FATAL_FAILURE(writePort(first, firstPort));
    const quint16 secondPort = kolvo::test::freePort();
    ASSERT_NO_FATAL_FAILURE(writePort(second, secondPort));

    RoleProcess service;
    ASSERT_TRUE(service.start({}, first.environment()));
    const QString global = TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent;
    ASSERT_TRUE(waitFor([&] { return TAppInstanceThread::isMutexAlive(global, 5000); }, MarkerUpMs))
        << service.standardError().toStdString();

    // The second user shares only the global marker's place: its home,
    // data, runtime and temp folders are its own. The executable is copied
    // where that user can reach it, whatever folder the build is in.
    ASSERT_EQ(::chmod(QFile::encodeName(first.root()).constData(), 0711), 0);
    ASSERT_TRUE(chownTree(second.root(), OtherUid, OtherGid));
    const QString executable = first.root() + QStringLiteral("/kolvo-host");
    ASSERT_TRUE(copyExecutable(kolvo::test::hostExecutable(), executable));
    QProcessEnvironment otherEnv = second.environment();
    otherEnv.insert(QString::fromLatin1(TGlobalServiceMarker::PlaceVariable), first.markerPlace());
    otherEnv.insert(QStringLiteral("KOLVO_HOST_NO_DIALOGS"), QStringLiteral("1"));
    ASSERT_NE(otherEnv.value(QStringLiteral("TMPDIR")), first.tempDir());

    SlotBlock held;
    ASSERT_TRUE(slotBlock(0, held));
    EXPECT_EQ(held.owner, 0u);
    {
        OtherUserService refused(executable, otherEnv);
        ASSERT_TRUE(refused.started());
        ASSERT_TRUE(refused.waitForExit(RefusalMs)) << "not refused: " << refused.standardError().toStdString();
        EXPECT_EQ(refused.exitCode(), 0);
        EXPECT_TRUE(refused.standardError().contains(QStringLiteral("Host or Agent is already running.")))
            << refused.standardError().toStdString();
    }
    EXPECT_FALSE(canConnect(secondPort));

    // Seen by the second user, changed by neither its service nor anything
    // else it may run: the block and its mode stay.
    const int tried = tryAsOtherUser(held.id);
    EXPECT_EQ(tried, 0) << "read fails " << bool(tried & ReadFails) << ", write works " << bool(tried & WriteWorks)
                        << ", remove works " << bool(tried & RemoveWorks) << ", not dropped "
                        << bool(tried & NotDropped);
    SlotBlock after;
    ASSERT_TRUE(slotBlock(0, after));
    EXPECT_EQ(after.id, held.id);
    EXPECT_EQ(after.owner, 0u);
    EXPECT_EQ(after.mode, mode_t(TGlobalServiceMarker::BlockMode));
    EXPECT_TRUE(TAppInstanceThread::isMutexAlive(global, 5000));
    EXPECT_TRUE(service.isRunning());

    // Killed, with its panel, the service leaves a block that stops beating
    // and that the second user cannot remove; that user's service starts.
    const auto panels = kolvo::test::childProcesses(service.pid());
    service.kill();
    for (const auto &panel : panels)
        ::kill(pid_t(panel.pid), SIGKILL);
    QElapsedTimer sinceKill;
    sinceKill.start();
    OtherUserService next(executable, otherEnv);
    ASSERT_TRUE(next.started());
    const bool listens = waitFor([&] { return canConnect(secondPort) || next.waitForExit(10); }, StartAfterKillMs);
    EXPECT_TRUE(listens && next.running()) << "after " << sinceKill.elapsed()
                                           << " ms: " << next.standardError().toStdString();
    SlotBlock stale;
    ASSERT_TRUE(slotBlock(0, stale));
    EXPECT_EQ(stale.id, held.id);
    bool ownsOne = false;
    for (int slot = 1; slot < TGlobalServiceMarker::Slots; ++slot) {
        SlotBlock block;
        ownsOne = ownsOne || (slotBlock(slot, block) && block.owner == OtherUid);
    }
    EXPECT_TRUE(ownsOne);
    EXPECT_TRUE(TAppInstanceThread::isMutexAlive(global, 5000));
}

// A second user, without running a service, leaves a block that never beats
// under every key of the global marker, and the key files and blocks under
// which Qt would key that marker's slots from the shared temp folder; then
// its program has ended. A service starts, serves, and says in one line that
// it runs without the global marker; its panel, which watches for it, stays.
TEST(OtherUserService, BlocksThatNeverBeatUnderEveryKeyDoNotKeepAServiceFromStarting)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making blocks under a second user id needs root";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    kolvo::test::OrphanReaper reaper;
    IsolatedEnv env;
    env.applyToThisProcess();
    const quint16 port = kolvo::test::freePort();
    ASSERT_NO_FATAL_FAILURE(writePort(env, port));

    // The temp folder is shared as /tmp is: anyone may make files in it.
    ASSERT_EQ(::chmod(QFile::encodeName(env.root()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(env.tempDir()).constData(), 01777), 0);
    const QString squatter = env.root() + QStringLiteral("/kolvo-marker-squatter");
    ASSERT_TRUE(copyExecutable(QStringLiteral(KOLVO_MARKER_SQUATTER_EXE), squatter));
    QStringList items;
    const QString global = TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent);
    for (int slot = 0; slot < TGlobalServiceMarker::Slots; ++slot) {
        const QString name = slot == 0 ? global : global + QStringLiteral("_%1").arg(slot);
        const QString keyFile = QSharedMemory(name).nativeKey();
        const QString key = QString::number(TGlobalServiceMarker::systemKey(slot), 16);
        // Every other one under the marker's keys holds a beat that never changes.
        items << (slot % 2 ? key : keyFile) << (slot % 2 ? keyFile : key);
    }
    {
        OtherUserService squat(squatter, env.environment(), items);
        ASSERT_TRUE(squat.started());
        ASSERT_TRUE(squat.waitForExit(RefusalMs));
        ASSERT_EQ(squat.exitCode(), 0) << squat.standardError().toStdString();
    }
    for (int slot = 0; slot < TGlobalServiceMarker::Slots; ++slot) {
        SlotBlock block;
        ASSERT_TRUE(slotBlock(slot, block));
        EXPECT_EQ(block.owner, OtherUid);
    }

    RoleProcess service;
    // Read while it runs: nothing here pumps its pipe.
    service.setErrorFile(env.root() + QStringLiteral("/service-stderr"));
    ASSERT_TRUE(service.start({}, env.environment()));
    EXPECT_TRUE(waitFor([&] { return canConnect(port) || !service.isRunning(); }, MarkerUpMs) && service.isRunning())
        << service.standardError().toStdString();
    ASSERT_TRUE(waitFor([&] { return service.standardError().contains(QStringLiteral("global service marker")); },
                        MarkerUpMs));
    const QString err = service.standardError();
    EXPECT_EQ(err.count(QStringLiteral("global service marker")), 1) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Mutex problem"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("already running"))) << err.toStdString();

    // Longer than the panel's three failed checks would take.
    std::vector<kolvo::test::ChildProcess> panels;
    ASSERT_TRUE(waitFor([&] { return !(panels = kolvo::test::childProcesses(service.pid())).empty(); }, MarkerUpMs));
    QThread::msleep(TAppInstanceWatchThread::FailedChecksToQuit *
                    (TAppInstanceWatchThread::CheckPauseMs + TAppInstanceThread::AliveTestMs));
    EXPECT_TRUE(kolvo::test::processAlive(panels.front().pid)) << "the panel quit";
    EXPECT_TRUE(service.isRunning());
    EXPECT_TRUE(canConnect(port));
    service.terminate();
    EXPECT_TRUE(service.waitForExit(StopMs));
}

namespace {

// Who runs the service whose own marker another user squats.
struct SquattedUser
{
    const char *name;
    bool testUser; // this test's user (root); else the second user id
};

// So that ctest's names show the user, not the value's bytes.
void PrintTo(const SquattedUser &user, std::ostream *out)
{
    *out << user.name;
}

class SquattedUserMarker : public ::testing::TestWithParam<SquattedUser>
{
};

struct IpcOwner
{
    uid_t uid = 0;
    uid_t creator = 0;
    mode_t mode = 0;
};

bool blockOwner(int key, IpcOwner &owner)
{
    const int id = ::shmget(key_t(key), 0, 0);
    shmid_ds info{};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0)
        return false;
    owner = {info.shm_perm.uid, info.shm_perm.cuid, mode_t(info.shm_perm.mode & 0777)};
    return true;
}

int qtKey(const QString &keyFile)
{
    return int(::ftok(QFile::encodeName(keyFile).constData(), 'Q'));
}

} // namespace

// A local user that knows only the login name, and runs no service, leaves
// for the user's service marker Qt's key file in the shared temp folder, a
// block of mode 0666 under its key and the semaphore at 0 that Qt's lock of
// that block would wait on; blocks under every key of the global marker; and,
// as if it had learnt them, blocks under all but the last of the user's own
// keys for that marker. The user's service serves, holding its marker in the
// slot left; a second start of that user is refused as already running; its
// panel, which follows that marker since the global one is taken, stays; and
// nothing of the other user's was touched.
TEST_P(SquattedUserMarker, AnotherUsersBlocksAndSemaphoreKeepNoStartFromServing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making blocks under other user ids needs root";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    kolvo::test::OrphanReaper reaper;
    IsolatedEnv env;
    env.applyToThisProcess();
    const uid_t uid = GetParam().testUser ? ::geteuid() : OtherUid;
    const gid_t gid = GetParam().testUser ? ::getegid() : OtherGid;
    const quint16 port = kolvo::test::freePort();
    ASSERT_NO_FATAL_FAILURE(writePort(env, port));
    const QString marker =
        TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_Kolvo_User_Agent + env.user());
    // The number the user's keys come from, as its first start makes it.
    const QByteArray secret = TUserMarker::ensureSecret();
    ASSERT_FALSE(secret.isEmpty());
    for (const QString &folder : {env.home(), env.dataHome(), env.runtimeDir(), env.tempDir()})
        ASSERT_TRUE(chownTree(folder, uid, gid));
    // The temp folder is shared as /tmp is: anyone may make files in it.
    ASSERT_EQ(::chmod(QFile::encodeName(env.root()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(env.tempDir()).constData(), 01777), 0);
    const QString executable = env.root() + QStringLiteral("/kolvo-host");
    ASSERT_TRUE(copyExecutable(kolvo::test::hostExecutable(), executable));
    const QString squatter = env.root() + QStringLiteral("/kolvo-marker-squatter");
    ASSERT_TRUE(copyExecutable(QStringLiteral(KOLVO_MARKER_SQUATTER_EXE), squatter));

    const QString keyFile = QSharedMemory(marker).nativeKey();
    QString semaphoreFile = keyFile;
    semaphoreFile.replace(QStringLiteral("qipc_sharedmemory_"), QStringLiteral("qipc_systemsem_"));
    ASSERT_NE(semaphoreFile, keyFile);
    ASSERT_TRUE(keyFile.startsWith(env.tempDir()));
    QStringList items{QStringLiteral("--mode=666"), keyFile, QStringLiteral("sem:") + semaphoreFile};
    for (int slot = 0; slot + 1 < TUserMarker::Slots; ++slot)
        items << QString::number(TUserMarker::systemKey(marker, slot, secret, uid), 16);
    for (int slot = 0; slot < TGlobalServiceMarker::Slots; ++slot)
        items << QString::number(TGlobalServiceMarker::systemKey(slot), 16);
    {
        OtherUserService squat(squatter, env.environment(), items, NobodyUid, NobodyGid);
        ASSERT_TRUE(squat.started());
        ASSERT_TRUE(squat.waitForExit(RefusalMs));
        ASSERT_EQ(squat.exitCode(), 0) << squat.standardError().toStdString();
    }
    struct stat keyStat {};
    ASSERT_EQ(::lstat(QFile::encodeName(keyFile).constData(), &keyStat), 0);
    EXPECT_EQ(keyStat.st_uid, NobodyUid);
    EXPECT_EQ(keyStat.st_mode & 0777, mode_t(0644));
    IpcOwner qtBlock;
    ASSERT_TRUE(blockOwner(qtKey(keyFile), qtBlock));
    EXPECT_EQ(qtBlock.uid, NobodyUid);
    EXPECT_EQ(qtBlock.mode, mode_t(0666));
    const int semaphore = ::semget(key_t(qtKey(semaphoreFile)), 1, 0);
    ASSERT_GE(semaphore, 0);
    EXPECT_EQ(::semctl(semaphore, 0, GETVAL), 0);

    OtherUserService service(executable, env.environment(), {}, uid, gid);
    ASSERT_TRUE(service.started());
    EXPECT_TRUE(waitFor([&] { return canConnect(port) || !service.running(); }, MarkerUpMs) && service.running())
        << service.standardError().toStdString();
    // The marker stands in the slot left, the user's own.
    const int heldKey = TUserMarker::systemKey(marker, TUserMarker::Slots - 1, secret, uid);
    IpcOwner held;
    const bool heldSoon = waitFor([&] { return blockOwner(heldKey, held); }, MarkerUpMs);
    {
        OtherUserService second(executable, env.environment(), {}, uid, gid);
        ASSERT_TRUE(second.started());
        ASSERT_TRUE(second.waitForExit(RefusalMs)) << "not refused: " << second.standardError().toStdString();
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(second.standardError().contains(QStringLiteral("Is already running.")))
            << second.standardError().toStdString();
    }
    ASSERT_TRUE(heldSoon);
    EXPECT_EQ(held.uid, uid);
    EXPECT_EQ(held.creator, uid);
    EXPECT_EQ(held.mode, mode_t(TUserMarker::BlockMode));

    // Longer than the panel's three failed checks would take.
    std::vector<kolvo::test::ChildProcess> panels;
    ASSERT_TRUE(waitFor([&] { return !(panels = kolvo::test::childProcesses(service.pid())).empty(); }, MarkerUpMs));
    QThread::msleep(TAppInstanceWatchThread::FailedChecksToQuit *
                    (TAppInstanceWatchThread::CheckPauseMs + TAppInstanceThread::AliveTestMs));
    EXPECT_TRUE(kolvo::test::processAlive(panels.front().pid)) << "the panel quit";
    EXPECT_TRUE(service.running());
    EXPECT_TRUE(canConnect(port));

    IpcOwner after;
    ASSERT_TRUE(blockOwner(qtKey(keyFile), after));
    EXPECT_EQ(after.uid, NobodyUid);
    for (int slot = 0; slot + 1 < TUserMarker::Slots; ++slot) {
        ASSERT_TRUE(blockOwner(TUserMarker::systemKey(marker, slot, secret, uid), after));
        EXPECT_EQ(after.creator, NobodyUid);
    }
    EXPECT_EQ(::semctl(semaphore, 0, GETVAL), 0);

    ::kill(pid_t(service.pid()), SIGTERM);
    ASSERT_TRUE(service.waitForExit(StopMs));
    const QString err = service.standardError();
    EXPECT_FALSE(err.contains(QStringLiteral("Mutex problem"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("already running"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("marker ") + marker)) << err.toStdString();
    // A clean stop removes the marker (a panel testing it lets go last).
    EXPECT_TRUE(waitFor([&] { return !blockOwner(heldKey, after); }, StopMs));
}

INSTANTIATE_TEST_SUITE_P(ServiceUsers, SquattedUserMarker,
                         ::testing::Values(SquattedUser{"TestUser", true}, SquattedUser{"SecondUser", false}),
                         [](const ::testing::TestParamInfo<SquattedUser> &info) {
                             return std::string(info.param.name);
                         });

namespace {

using kolvo::test::HostBuild;
using kolvo::viewer::ScreenClient;
using kolvo::viewer::ScreenFrame;

// How the other user keeps the user's service from its blocks.
enum class Attack {
    SeenKeys,      // takes every key that the keys it read from the kernel's list give away
    RefusedBlocks, // the system makes no more blocks (as when another user used up its limit)
};

constexpr int PaintEveryMs = 33;

class MarkerlessService : public kolvo::test::ScreenFixture,
                          public ::testing::WithParamInterface<std::tuple<HostBuild, Attack>>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "making blocks under another user id needs root";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fHostExe = kolvo::test::hostExecutable(std::get<0>(GetParam()));
        fEnv.applyToThisProcess();
        ASSERT_EQ(::chmod(QFile::encodeName(fEnv.root()).constData(), 0711), 0);
        fSquatter = fEnv.root() + QStringLiteral("/kolvo-marker-squatter");
        ASSERT_TRUE(copyExecutable(QStringLiteral(KOLVO_MARKER_SQUATTER_EXE), fSquatter));
    }

    void TearDown() override
    {
        ScreenFixture::TearDown();
        // The other user's blocks go with the test, never anyone else's.
        for (const int key : fSquatted) {
            IpcOwner owner;
            const int id = ::shmget(key_t(key), 0, 0);
            if (id >= 0 && blockOwner(key, owner) && owner.creator == NobodyUid)
                ::shmctl(id, IPC_RMID, nullptr);
        }
    }

    // The other user's program, run to its end; its output lines.
    bool squat(const QStringList &args, QStringList &out)
    {
        OtherUserService run(fSquatter, fEnv.environment(), args, NobodyUid, NobodyGid);
        if (!run.started() || !run.waitForExit(RefusalMs))
            return false;
        out = run.standardOutput().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return run.exitCode() == 0;
    }

    QString userMarker() const
    {
        return TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_Kolvo_User_Agent + fEnv.user());
    }

    // The slots of the user's marker under its current number that hold a
    // block of the user's own, or of the other user's.
    int slotsMadeBy(uid_t creator) const
    {
        const QByteArray secret = TUserMarker::secret();
        int made = 0;
        for (int slot = 0; slot < TUserMarker::Slots; ++slot) {
            IpcOwner owner;
            made += blockOwner(TUserMarker::systemKey(userMarker(), slot, secret, ::geteuid()), owner) &&
                    owner.creator == creator;
        }
        return made;
    }

    QString fSquatter;
    std::vector<int> fSquatted;
    kolvo::test::OrphanReaper fReaper;
};

std::string markerlessName(const ::testing::TestParamInfo<std::tuple<HostBuild, Attack>> &info)
{
    return std::string(std::get<1>(info.param) == Attack::SeenKeys ? "SeenKeys" : "RefusedBlocks") +
           (std::get<0>(info.param) == HostBuild::Release ? "Release" : "Sanitizer");
}

} // namespace

// While the user's service runs, another user reads the keys of its blocks
// from the kernel's list; once it has stopped, that user takes those keys,
// every key that the former keying would have given away with them, and
// every key of the global marker. Or no block can be made at all. Either
// way the user's next start serves, its panel and a screen session's worker
// stay, and a second start of the user is refused.
TEST_P(MarkerlessService, ServesKeepsItsPanelAndWorkerAndRefusesASecondStart)
{
    const Attack attack = std::get<1>(GetParam());
    QProcessEnvironment extra;
    if (attack == Attack::RefusedBlocks)
        extra.insert(QString::fromLatin1(kolvo::beatblocks::RefusalVariable), QStringLiteral("1"));
    ASSERT_NO_FATAL_FAILURE(startRealScreenService(SmallScreenWidth, SmallScreenHeight, extra));
    extra.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display()));
    extra.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.screen.debug=true"));

    if (attack == Attack::SeenKeys) {
        QStringList seen;
        ASSERT_TRUE(waitFor([&] { return squat({QStringLiteral("--seen=%1").arg(fService.pid())}, seen); },
                            MarkerUpMs));
        fService.terminate();
        ASSERT_TRUE(fService.waitForExit(StopMs));
        // A panel testing the marker lets go of its block last.
        ASSERT_TRUE(waitFor(
            [&] {
                for (const QString &key : seen) {
                    if (::shmget(key_t(key.toUInt(nullptr, 16)), 0, 0) >= 0)
                        return false;
                }
                return true;
            },
            StopMs));
        QStringList items = seen;
        for (const QString &key : seen)
            items << QStringLiteral("fnv:") + key;
        for (int slot = 0; slot < TGlobalServiceMarker::Slots; ++slot)
            items << QString::number(TGlobalServiceMarker::systemKey(slot), 16);
        QStringList made;
        const bool squatted = squat(items, made);
        for (const QString &key : made)
            fSquatted.push_back(int(key.toUInt(nullptr, 16)));
        ASSERT_TRUE(squatted);
        // A seen key told nothing of the other slots: they are free.
        EXPECT_EQ(slotsMadeBy(NobodyUid), seen.size());
        ASSERT_NO_FATAL_FAILURE(startService(extra));
        fViewer = std::make_unique<kolvo::viewer::Viewer>(QStringLiteral("127.0.0.1"), fPort);
        EXPECT_TRUE(waitFor([&] { return slotsMadeBy(::geteuid()) == 1; }, MarkerUpMs));
    }

    std::vector<kolvo::test::ChildProcess> panels;
    ASSERT_TRUE(waitFor([&] { return !(panels = kolvo::test::panelProcesses(fService.pid())).empty(); }, MarkerUpMs));

    // A corner that keeps changing, so that frames keep coming.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> painted{0};
    std::thread painter([&] {
        kolvo::test::X11Client paint(display());
        if (!paint.showWindow(QRect(0, 0, 320, 240), 0x202020))
            return;
        for (unsigned i = 0; !stop; ++i, ++painted) {
            paint.fill(QRect(int(i * 13 % 280), int(i * 7 % 200), 40, 40), (i * 0x3F1D27u) & 0xFFFFFFu);
            std::this_thread::sleep_for(std::chrono::milliseconds(PaintEveryMs));
        }
    });
    struct Join
    {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~Join()
        {
            stop = true;
            thread.join();
        }
    } join{stop, painter};
    kolvo::viewer::ScreenSettings settings;
    settings.codecType = 1;
    std::unique_ptr<ScreenClient> screen = openScreen(settings);
    ASSERT_TRUE(screen);
    std::vector<std::pair<qint64, QString>> workers;
    ASSERT_TRUE(waitFor([&] { return (workers = liveWorkers()).size() == 1; }, MarkerUpMs));
    QElapsedTimer watched;
    watched.start();
    int frames = 0;
    int noFrames = 0;
    while (watched.elapsed() < WatchedMs) {
        ScreenFrame frame;
        ASSERT_TRUE(screen->readFrame(frame, FrameGapMs, &noFrames))
            << "frames stopped after " << frames << " frames, " << watched.elapsed() << " ms, " << noFrames
            << " without a frame, " << painted << " paints, link " << (screen->link().isOpen() ? "open" : "closed")
            << "; the worker "
            << (kolvo::test::processAlive(workers.front().first) ? "lives" : "quit") << ", the panel "
            << (kolvo::test::processAlive(panels.front().pid) ? "lives" : "quit") << ": "
            << serviceStderr().toStdString();
        ASSERT_TRUE(screen->ack());
        ++frames;
    }
    EXPECT_TRUE(kolvo::test::processAlive(workers.front().first)) << "the worker quit";
    EXPECT_EQ(liveWorkers(), workers);
    EXPECT_TRUE(kolvo::test::processAlive(panels.front().pid)) << "the panel quit";
    ASSERT_TRUE(serviceAlive());

    ASSERT_NO_FATAL_FAILURE(expectSecondStartRefused(extra));
    const QString err = serviceStderr();
    EXPECT_FALSE(err.contains(QStringLiteral("Mutex problem"))) << err.toStdString();
    EXPECT_EQ(err.contains(QStringLiteral("running without its block")), attack == Attack::RefusedBlocks)
        << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Attacks, MarkerlessService,
                         ::testing::Combine(::testing::ValuesIn(kolvo::test::BothHostBuilds),
                                            ::testing::Values(Attack::SeenKeys, Attack::RefusedBlocks)),
                         markerlessName);
