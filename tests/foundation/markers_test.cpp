#include "common/app_instance_thread.h"
#include "common/tick_count.h"
#include "common/user_marker.h"
#include "marker_block.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <set>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kolvo::test::IsolatedEnv;
using kolvo::test::MarkerBlock;

namespace {

struct HeartbeatGuard
{
    explicit HeartbeatGuard(const QString &name) : thread(name, 70511) { thread.start(); }
    ~HeartbeatGuard()
    {
        thread.requestInterruption();
        thread.wait();
    }
    TAppInstanceThread thread;
};

// A marker whose owner stopped beating long ago: its heartbeat is stuck at
// a tick far in the past.
constexpr qint64 FrozenBeat = 12345;
// The watch a marker test is given: a test that tells "not alive" at once
// ends well inside it (a loaded machine may add a moment), one that watches
// takes all of it.
constexpr int WatchMs = 5000;

} // namespace

TEST(Markers, MissingMarkerIsNotAliveAtOnce)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(QStringLiteral("kolvo_test_none")));
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(QStringLiteral("kolvo_test_none"), WatchMs));
    EXPECT_LT(t.elapsed(), WatchMs / 2);
    EXPECT_TRUE(TAppInstanceThread::killMutex(QStringLiteral("kolvo_test_none")));
}

TEST(Markers, YoungMarkerIsNotAliveThenBecomesAlive)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_live");
    HeartbeatGuard beat(name);
    ASSERT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexExists(name); }, 2000));
    {
        // Never written yet: a heartbeat of 0 reads as not alive at once.
        MarkerBlock mem;
        ASSERT_TRUE(mem.attach(name));
        if (mem.beat() == 0) {
            QElapsedTimer t;
            t.start();
            EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, WatchMs));
            EXPECT_LT(t.elapsed(), WatchMs / 2);
        }
    }
    QThread::msleep(2300); // past the first heartbeat
    EXPECT_TRUE(TAppInstanceThread::isMutexAlive(name, WatchMs));
}

TEST(Markers, BlockLayoutIsSizeValueHeartbeat)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_layout");
    HeartbeatGuard beat(name);
    QThread::msleep(2400);
    MarkerBlock mem;
    ASSERT_TRUE(mem.attach(name));
    EXPECT_EQ(mem.size(), 16);
    EXPECT_EQ(mem.value(), 70511);
    EXPECT_GT(mem.beat(), 0);
    EXPECT_LE(mem.beat(), TTickCount::getTickCount());
}

TEST(Markers, SecondHeartbeatOnTakenNameEndsAtOnce)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_taken");
    HeartbeatGuard first(name);
    ASSERT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexExists(name); }, 2000));
    TAppInstanceThread second(name, 70511);
    second.start();
    EXPECT_TRUE(second.wait(10000));
    EXPECT_TRUE(TAppInstanceThread::isMutexExists(name));
}

TEST(Markers, FrozenHeartbeatIsNotAliveAndStoppedMarkerIsGone)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_frozen");
    MarkerBlock frozen;
    ASSERT_TRUE(frozen.create(name, FrozenBeat));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, 1000));
    EXPECT_GE(t.elapsed(), 1000);
    frozen.detach();
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(name));
}

// A role that lets go clears its beat: someone still attached to the block
// (a role about to start, a watcher) learns at once that the owner has gone.
TEST(Markers, ALetGoMarkerIsNotAliveAtOnceWhileOthersStillHoldTheBlock)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_let_go");
    auto owner = std::make_unique<HeartbeatGuard>(name);
    // Past its first beat.
    ASSERT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexAlive(name, WatchMs); }, 10000));
    MarkerBlock watcher;
    ASSERT_TRUE(watcher.attach(name));
    owner.reset();
    ASSERT_TRUE(TAppInstanceThread::isMutexExists(name));
    // "At once": well before a watch that had to wait for a beat that
    // never comes would end, however slow the machine.
    constexpr int WatchMs = 30000;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, WatchMs));
    EXPECT_LT(t.elapsed(), WatchMs / 2);
    watcher.detach();
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(name));
}

// A caller that is asked to stop is not kept by a marker test: the test
// looks at the request at every step of its watch.
TEST(Markers, AStopRequestEndsAMarkerTestWithinOneStep)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_frozen_stop");
    MarkerBlock frozen;
    ASSERT_TRUE(frozen.create(name, FrozenBeat));
    constexpr int StopAfterMs = 700;
    QElapsedTimer t;
    t.start();
    // Counted by the test rather than timed: a loaded machine stretches the
    // steps, never their number.
    int askedSinceTheRequest = 0;
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, TAppInstanceThread::AliveTestMs, [&] {
        const bool stop = t.elapsed() >= StopAfterMs;
        if (stop)
            ++askedSinceTheRequest;
        return stop;
    }));
    EXPECT_GE(t.elapsed(), StopAfterMs);
    // The step that saw the request was the last.
    EXPECT_EQ(askedSinceTheRequest, 1);
    EXPECT_LT(t.elapsed(), TAppInstanceThread::AliveTestMs);
}

TEST(Markers, NamesDropBlanksAndUseLoginName)
{
    IsolatedEnv env;
    env.setUser(QStringLiteral("two words"));
    env.applyToThisProcess();
    EXPECT_EQ(TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent),
              QStringLiteral("kolvo_user_agent_twowords"));
    EXPECT_EQ(TAppInstanceThread::correctMutexName(QStringLiteral(" a b ")), QStringLiteral("ab"));
    EXPECT_EQ(TAppInstanceThread::processEndpointName(QStringLiteral("42")), QStringLiteral("kolvo_ipc_42"));
}

TEST(Markers, UnsetUserFallsBackToAccountName)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    qunsetenv("USER");
    const passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(TAppInstanceThread::getCurrentUserName(), QString::fromLocal8Bit(pw->pw_name));
    EXPECT_NE(TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent),
              TAppInstanceThread::Mutex_Kolvo_User_Agent);
}

// The keys of a user's markers come from a number that only a runtime folder
// and a file of the user's own, which nobody else may write or read, vouch
// for. A start with none that it can trust makes a new one (or narrows its
// own folder) and holds the marker under its keys all the same.
TEST(Markers, TheKeysComeFromANumberThatOnlyTheUsersOwnFolderVouchesFor)
{
    struct Case
    {
        const char *what;
        std::function<int(const QByteArray &folder, const QByteArray &file)> spoil;
        bool vouched;
        bool needsRoot;
    };
    const Case cases[] = {
        {"as made", [](const QByteArray &, const QByteArray &) { return 0; }, true, false},
        {"a folder others may write", [](const QByteArray &f, const QByteArray &) { return ::chmod(f, 0777); },
         false, false},
        {"a file others may read", [](const QByteArray &, const QByteArray &f) { return ::chmod(f, 0644); }, false,
         false},
        {"a file of another size", [](const QByteArray &, const QByteArray &f) { return ::truncate(f, 15); }, false,
         false},
        {"a link in place of the file",
         [](const QByteArray &, const QByteArray &f) {
             return ::rename(f, f + ".real") == 0 ? ::symlink(f + ".real", f) : -1;
         },
         false, false},
        {"a file of another user", [](const QByteArray &, const QByteArray &f) { return ::chown(f, 65534, 65534); },
         false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        IsolatedEnv env;
        env.applyToThisProcess();
        const QByteArray made = TUserMarker::ensureSecret();
        ASSERT_EQ(made.size(), TUserMarker::SecretBytes);
        EXPECT_EQ(TUserMarker::secret(), made);
        const QByteArray folder = QFile::encodeName(env.runtimeDir() + QStringLiteral("/kolvo-host"));
        ASSERT_EQ(c.spoil(folder, folder + '/' + TUserMarker::SecretFileName), 0);
        EXPECT_EQ(TUserMarker::secret().isEmpty(), !c.vouched);

        const QString name = QStringLiteral("kolvo_test_keyed");
        HeartbeatGuard beat(name);
        EXPECT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexAlive(name, WatchMs); }, 10000));
        const QByteArray now = TUserMarker::secret();
        ASSERT_EQ(now.size(), TUserMarker::SecretBytes);
        MarkerBlock held;
        EXPECT_TRUE(held.attach(name));
    }
}

TEST(Markers, KeysDifferByNumberUserNameAndSlotAndAreTagged)
{
    const QByteArray one(TUserMarker::SecretBytes, '\1');
    const QByteArray two(TUserMarker::SecretBytes, '\2');
    const QString name = QStringLiteral("kolvo_user_agent_someone");
    std::set<int> keys;
    for (const QByteArray &secret : {one, two, QByteArray()})
        for (const uid_t uid : {uid_t(0), uid_t(1001)})
            for (const QString &n : {name, QStringLiteral("kolvo_user_config_someone")})
                for (int slot = 0; slot < TUserMarker::Slots; ++slot) {
                    const int key = TUserMarker::systemKey(n, slot, secret, uid);
                    EXPECT_EQ(quint32(key) >> 24, quint32('k'));
                    keys.insert(key);
                }
    EXPECT_EQ(keys.size(), size_t(3 * 2 * 2 * TUserMarker::Slots));
    EXPECT_EQ(TUserMarker::systemKey(name, 1, one, 7), TUserMarker::systemKey(name, 1, one, 7));
}

namespace {

constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;

// A block that another user made under a key, with or without the markers'
// layout and a beat that never changes, left to this user when handedOver
// (its maker made this user the owner). Made in a child that drops to that
// user; the block's id, or -1.
int makeForeignBlock(int key, qint64 beat, bool handedOver)
{
    const uid_t self = ::geteuid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: this process has other threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NobodyGid, NobodyGid, NobodyGid) != 0 ||
            ::setresuid(NobodyUid, NobodyUid, NobodyUid) != 0)
            ::_exit(1);
        const int id = ::shmget(key_t(key), TAppInstanceThread::BlockSize, IPC_CREAT | IPC_EXCL | 0666);
        if (id < 0)
            ::_exit(2);
        if (beat != 0) {
            void *at = ::shmat(id, nullptr, 0);
            if (at == reinterpret_cast<void *>(-1))
                ::_exit(3);
            const qint32 header[] = {TAppInstanceThread::BlockSize, TAppInstanceThread::MarkerValue};
            std::memcpy(at, header, sizeof header);
            std::memcpy(static_cast<char *>(at) + 8, &beat, sizeof beat);
            ::shmdt(at);
        }
        if (handedOver) {
            shmid_ds info{};
            if (::shmctl(id, IPC_STAT, &info) != 0)
                ::_exit(4);
            info.shm_perm.uid = self;
            if (::shmctl(id, IPC_SET, &info) != 0)
                ::_exit(5);
        }
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ::shmget(key_t(key), 0, 0);
}

struct RemoveBlocks
{
    std::vector<int> ids;
    ~RemoveBlocks()
    {
        for (const int id : ids)
            ::shmctl(id, IPC_RMID, nullptr);
    }
};

} // namespace

// Blocks that another user made under this user's keys for a marker, in every
// slot but the last: one never written, one with a beat that never changes,
// one handed over to this user. None of them is this user's marker: it does
// not exist, is not alive at once, removing stale ones waits for none of them
// and removes none, and a role holds the marker in the slot left.
TEST(Markers, BlocksThatAnotherUserMadeUnderTheKeysArePassedOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making blocks as another user needs root";
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_squatted");
    const QByteArray secret = TUserMarker::ensureSecret();
    ASSERT_FALSE(secret.isEmpty());
    struct Squat
    {
        qint64 beat;
        bool handedOver;
    };
    const Squat squats[] = {{0, false}, {FrozenBeat, false}, {FrozenBeat, true}};
    static_assert(sizeof squats / sizeof squats[0] == TUserMarker::Slots - 1, "every slot but the last");
    RemoveBlocks squatted;
    for (int slot = 0; slot + 1 < TUserMarker::Slots; ++slot) {
        const int id = makeForeignBlock(TUserMarker::systemKey(name, slot, secret, ::geteuid()), squats[slot].beat,
                                        squats[slot].handedOver);
        ASSERT_GE(id, 0) << "slot " << slot;
        squatted.ids.push_back(id);
    }

    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(name));
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, WatchMs));
    EXPECT_TRUE(TAppInstanceThread::killMutex(name));
    EXPECT_LT(t.elapsed(), WatchMs / 2);
    {
        HeartbeatGuard beat(name);
        EXPECT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexAlive(name, WatchMs); }, 10000));
        const int lastKey = TUserMarker::systemKey(name, TUserMarker::Slots - 1, secret, ::geteuid());
        const int held = ::shmget(key_t(lastKey), 0, 0);
        shmid_ds info{};
        ASSERT_EQ(::shmctl(held, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_perm.cuid, ::geteuid());
        EXPECT_EQ(info.shm_perm.mode & 0777, unsigned(TUserMarker::BlockMode));
        // A second holder of the name meets this user's block and ends.
        TAppInstanceThread second(name, TAppInstanceThread::MarkerValue);
        second.start();
        EXPECT_TRUE(second.wait(10000));
    }
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(name));
    for (const int id : squatted.ids) {
        shmid_ds info{};
        ASSERT_EQ(::shmctl(id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_perm.cuid, NobodyUid);
        EXPECT_EQ(info.shm_perm.mode & 0777, 0666u);
    }
}

// Another user learnt every key of the marker under this user's number and
// holds a block under each. None of this user's blocks stands, so a holder
// draws a new number, and holds its block under one of the new keys; the
// other user's blocks stay where they were.
TEST(Markers, EveryKeyTakenByAnotherUserDrawsANewNumber)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making blocks as another user needs root";
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_every_slot");
    const QByteArray old = TUserMarker::ensureSecret();
    ASSERT_FALSE(old.isEmpty());
    RemoveBlocks squatted;
    for (int slot = 0; slot < TUserMarker::Slots; ++slot) {
        const int id = makeForeignBlock(TUserMarker::systemKey(name, slot, old, ::geteuid()), FrozenBeat, false);
        ASSERT_GE(id, 0) << "slot " << slot;
        squatted.ids.push_back(id);
    }
    {
        HeartbeatGuard beat(name);
        EXPECT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexAlive(name, WatchMs); }, 10000));
        const QByteArray drawn = TUserMarker::secret();
        ASSERT_EQ(drawn.size(), TUserMarker::SecretBytes);
        EXPECT_NE(drawn, old);
        int ours = 0;
        for (int slot = 0; slot < TUserMarker::Slots; ++slot) {
            shmid_ds info{};
            const int id = ::shmget(key_t(TUserMarker::systemKey(name, slot, drawn, ::geteuid())), 0, 0);
            ours += id >= 0 && ::shmctl(id, IPC_STAT, &info) == 0 && info.shm_perm.cuid == ::geteuid();
        }
        EXPECT_EQ(ours, 1);
    }
    for (const int id : squatted.ids) {
        shmid_ds info{};
        ASSERT_EQ(::shmctl(id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_perm.cuid, NobodyUid);
    }
}

// The guard of a claimed marker tells that its holder lives, before any
// block beats and whether or not one ever does; a second claim of the name
// is refused; the guard goes with its holder.
TEST(Markers, AClaimedGuardIsAliveRefusesASecondClaimAndGoesWithItsHolder)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_guarded");
    {
        TAppInstanceThread holder(name, TAppInstanceThread::MarkerValue);
        ASSERT_TRUE(holder.claim());
        QElapsedTimer t;
        t.start();
        EXPECT_TRUE(TAppInstanceThread::isMutexExists(name));
        EXPECT_TRUE(TAppInstanceThread::isMutexAlive(name, TAppInstanceThread::AliveTestMs));
        EXPECT_LT(t.elapsed(), TAppInstanceThread::AliveTestMs);
        TAppInstanceThread second(name, TAppInstanceThread::MarkerValue);
        EXPECT_FALSE(second.claim());
    }
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(name));
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, WatchMs));
    TAppInstanceThread next(name, TAppInstanceThread::MarkerValue);
    EXPECT_TRUE(next.claim());
}
