#include "common/app_instance_thread.h"
#include "common/tick_count.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <QSharedMemory>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <pwd.h>
#include <unistd.h>

using kolvo::test::IsolatedEnv;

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
void createFrozenMarker(QSharedMemory &frozen)
{
    ASSERT_TRUE(frozen.create(16));
    const qint64 beat = 12345;
    ASSERT_TRUE(frozen.lock());
    std::memcpy(static_cast<char *>(frozen.data()) + 8, &beat, 8);
    frozen.unlock();
}

} // namespace

TEST(Markers, MissingMarkerIsNotAliveAtOnce)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(QStringLiteral("kolvo_test_none")));
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(QStringLiteral("kolvo_test_none"), 5000));
    EXPECT_LT(t.elapsed(), 1000);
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
        QSharedMemory mem(name);
        ASSERT_TRUE(mem.attach(QSharedMemory::ReadOnly));
        ASSERT_TRUE(mem.lock());
        qint64 first = -1;
        std::memcpy(&first, static_cast<const char *>(mem.constData()) + 8, 8);
        mem.unlock();
        if (first == 0) {
            QElapsedTimer t;
            t.start();
            EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, 5000));
            EXPECT_LT(t.elapsed(), 1000);
        }
    }
    QThread::msleep(2300); // past the first heartbeat
    EXPECT_TRUE(TAppInstanceThread::isMutexAlive(name, 5000));
}

TEST(Markers, BlockLayoutIsSizeValueHeartbeat)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_test_layout");
    HeartbeatGuard beat(name);
    QThread::msleep(2400);
    QSharedMemory mem(name);
    ASSERT_TRUE(mem.attach(QSharedMemory::ReadOnly));
    ASSERT_GE(mem.size(), 16);
    ASSERT_TRUE(mem.lock());
    qint32 size = 0, value = 0;
    qint64 beatValue = 0;
    std::memcpy(&size, mem.constData(), 4);
    std::memcpy(&value, static_cast<const char *>(mem.constData()) + 4, 4);
    std::memcpy(&beatValue, static_cast<const char *>(mem.constData()) + 8, 8);
    mem.unlock();
    EXPECT_EQ(size, 16);
    EXPECT_EQ(value, 70511);
    EXPECT_GT(beatValue, 0);
    EXPECT_LE(beatValue, TTickCount::getTickCount());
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
    QSharedMemory frozen(name);
    ASSERT_NO_FATAL_FAILURE(createFrozenMarker(frozen));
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
    ASSERT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexAlive(name, 5000); }, 10000));
    QSharedMemory watcher(name);
    ASSERT_TRUE(watcher.attach());
    owner.reset();
    ASSERT_TRUE(TAppInstanceThread::isMutexExists(name));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, 5000));
    EXPECT_LT(t.elapsed(), 1000);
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
    QSharedMemory frozen(name);
    ASSERT_NO_FATAL_FAILURE(createFrozenMarker(frozen));
    constexpr int StopAfterMs = 700;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(name, TAppInstanceThread::AliveTestMs,
                                                  [&] { return t.elapsed() >= StopAfterMs; }));
    EXPECT_GE(t.elapsed(), StopAfterMs);
    // One step, and room for a busy machine's scheduling.
    EXPECT_LE(t.elapsed(), StopAfterMs + TAppInstanceThread::PollMs + 300);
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
