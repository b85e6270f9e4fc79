// A service of a second user id beside a running one, with real processes:
// it meets the running service's global marker and is refused, it cannot
// change that marker, and once the running service was killed it starts,
// although it cannot remove the marker that the killed one left.

#include "common/app_instance_thread.h"
#include "common/global_service_marker.h"
#include "host/records/host_opt.h"
#include "process_tree.h"
#include "test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kolvo::test::IsolatedEnv;
using kolvo::test::RoleProcess;
using kolvo::test::waitFor;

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
    const key_t key = ::ftok(QFile::encodeName(TGlobalServiceMarker::keyFile(slot)).constData(), 'Q');
    const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
    shmid_ds info{};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0)
        return false;
    block = {id, info.shm_perm.uid, mode_t(info.shm_perm.mode & 0777)};
    return true;
}

// What a process of the second user may do to a block and its key file,
// tried in a child that has dropped to that user: bits of the exit code.
enum Tried { ReadFails = 1, WriteWorks = 2, RemoveWorks = 4, KeyFileRemoved = 8, NotDropped = 16 };

int tryAsOtherUser(int id, const QByteArray &keyFile)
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
        if (::unlink(keyFile.constData()) == 0)
            result |= KeyFileRemoved;
        ::_exit(result);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A service of the second user: started through setpriv with that user's
// ids and no supplementary groups; ended (with what it started) here.
class OtherUserService
{
public:
    OtherUserService(const QString &executable, const QProcessEnvironment &env)
    {
        fProcess.setProcessEnvironment(env);
        fProcess.start(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=%1").arg(OtherUid), QStringLiteral("--regid=%1").arg(OtherGid),
                        QStringLiteral("--clear-groups"), QStringLiteral("--"), executable});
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
    int exitCode() const { return fProcess.exitCode(); }
    QString standardError()
    {
        fErr += fProcess.readAllStandardError();
        return QString::fromLocal8Bit(fErr);
    }

private:
    QProcess fProcess;
    QByteArray fErr;
};

// Whatever the services started and left to this process (a child
// subreaper) is ended and reaped, also when a check failed half-way.
struct OrphanReaper
{
    ~OrphanReaper()
    {
        for (const auto &child : kolvo::test::childProcesses(::getpid()))
            ::kill(pid_t(child.pid), SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

} // namespace

TEST(OtherUserService, IsRefusedCannotTouchTheMarkerAndStartsOnceTheServiceWasKilled)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a service under a second user id needs root";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    OrphanReaper reaper;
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

    // The second user shares only the temp folder, where the markers live;
    // its home, data and runtime folders are its own. The executable is
    // copied where that user can reach it, whatever folder the build is in.
    ASSERT_EQ(::chmod(QFile::encodeName(first.root()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(first.tempDir()).constData(), 01777), 0);
    ASSERT_TRUE(chownTree(second.root(), OtherUid, OtherGid));
    const QString executable = first.root() + QStringLiteral("/kolvo-host");
    ASSERT_TRUE(QFile::copy(kolvo::test::hostExecutable(), executable));
    ASSERT_EQ(::chmod(QFile::encodeName(executable).constData(), 0755), 0);
    QProcessEnvironment otherEnv = second.environment();
    otherEnv.insert(QStringLiteral("TMPDIR"), first.tempDir());
    otherEnv.insert(QStringLiteral("KOLVO_HOST_NO_DIALOGS"), QStringLiteral("1"));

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
    // else it may run: the block, its mode and its key file stay.
    const int tried = tryAsOtherUser(held.id, QFile::encodeName(TGlobalServiceMarker::keyFile(0)));
    EXPECT_EQ(tried, 0) << "read fails " << bool(tried & ReadFails) << ", write works " << bool(tried & WriteWorks)
                        << ", remove works " << bool(tried & RemoveWorks) << ", key file removed "
                        << bool(tried & KeyFileRemoved) << ", not dropped " << bool(tried & NotDropped);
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
