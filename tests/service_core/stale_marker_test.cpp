// Removing a stale marker while another process still tests its liveness (an
// agent panel that outlives a killed service) must wait for that test to let
// go, not report a removal that did not happen.

#include "common/app_instance_thread.h"
#include "marker_block.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

TEST(StaleMarker, RemovalWaitsForAWatcherToLetGo)
{
    kolvo::test::IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = QStringLiteral("kolvo_stale_marker_test");
    constexpr int HoldMs = 1500;

    // The block of a dead owner, still attached by a watcher.
    auto *watcher = new kolvo::test::MarkerBlock;
    {
        kolvo::test::MarkerBlock owner;
        ASSERT_TRUE(owner.create(name, 0));
        ASSERT_TRUE(watcher->attach(name));
    }
    ASSERT_TRUE(TAppInstanceThread::isMutexExists(name));
    QThread *release = QThread::create([watcher] {
        QThread::msleep(HoldMs);
        watcher->detach();
    });
    release->start();

    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(TAppInstanceThread::killMutex(name));
    EXPECT_GE(timer.elapsed(), HoldMs - 200);
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(name));
    release->wait();
    delete release;
    delete watcher;

    // A fresh marker of that name can now be made.
    TAppInstanceThread marker(name, 70511);
    marker.start();
    EXPECT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexAlive(name, 5000); }, 20000));
    marker.requestInterruption();
    marker.wait();
}
