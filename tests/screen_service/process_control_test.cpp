// The worker supervision thread with stand-in programs: when it reports the
// start, how it stops a worker that ignores the terminate request, and what
// it leaves behind when a worker ends.

#include "host/session_process_control_thread.h"

#include "common/local_endpoint.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>

using kolvo::test::IsolatedEnv;
using kolvo::test::waitFor;

namespace {

class ProcessControl : public ::testing::Test
{
protected:
    // The isolated environment is applied to this process so that the thread and the local
    // endpoints use it.
    void SetUp() override { fEnv.applyToThisProcess(); }
    // Removing the variable here keeps one test's worker path from carrying over into the next
    // test.
    void TearDown() override { qunsetenv(TSessionProccessControlThread::WorkerExeVariable); }

    // A stand-in worker: a shell script with the given body.
    void useWorker(const QByteArray &body)
    {
        const QString path = fEnv.root() + QStringLiteral("/worker.sh");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        // The owner execute bit lets the script run directly through its shebang line.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(TSessionProccessControlThread::WorkerExeVariable, path.toLocal8Bit());
    }

    IsolatedEnv fEnv;
};

bool pidGone(qint64 pid)
{
    // Signal 0 only checks that the process exists. A pid of 0 or less never counts as gone, since
    // kill would then address a process group.
    return pid > 0 && ::kill(pid_t(pid), 0) != 0;
}

} // namespace

TEST_F(ProcessControl, StartedOneSecondAfterTheStartAndStopKillsAWorkerIgnoringTerminate)
{
    // The worker ignores SIGTERM, so only the kill that follows KillDelayMs can stop it.
    useWorker("trap '' TERM\nwhile :; do sleep 1; done");
    TSessionProccessControlThread thread(QStringLiteral("42"));
    QElapsedTimer t;
    t.start();
    thread.start();
    EXPECT_FALSE(thread.waitForProcessStarted(300));
    // A wait of 0 returns only once the start is known, here after StartedDelayMs; the 50 ms below
    // is slack for timing.
    ASSERT_TRUE(thread.waitForProcessStarted(0));
    EXPECT_GE(t.elapsed(), TSessionProccessControlThread::StartedDelayMs - 50);
    const qint64 pid = thread.processId();
    ASSERT_GT(pid, 0);
    t.restart();
    thread.requestInterruption();
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_GE(t.elapsed(), TSessionProccessControlThread::KillDelayMs - 50);
    EXPECT_TRUE(pidGone(pid));
    EXPECT_FALSE(thread.waitForProcessStarted(0));
}

TEST_F(ProcessControl, AWorkerThatEndsFinishesTheThreadAndLeavesNoSocketFile)
{
    useWorker("sleep 2.5");
    // A stale file sits at the worker's socket path, and the thread must remove it when the worker
    // ends.
    ASSERT_TRUE(TLocalEndpoint::ensureDirectory());
    const QString socketFile = TLocalEndpoint::path(QStringLiteral("kolvo_ipc_77"));
    {
        QFile stale(socketFile);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    TSessionProccessControlThread thread(QStringLiteral("77"));
    thread.start();
    EXPECT_TRUE(thread.waitForProcessStarted(0));
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_FALSE(QFile::exists(socketFile));
    // A finished thread answers at once, not after the wait it was given.
    constexpr int GivenWaitMs = 5000;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(thread.waitForProcessStarted(GivenWaitMs));
    EXPECT_LT(t.elapsed(), GivenWaitMs);
}

TEST_F(ProcessControl, AProgramThatCannotStartFinishesAtOnce)
{
    // This path names a program that does not exist, so the start fails.
    qputenv(TSessionProccessControlThread::WorkerExeVariable, (fEnv.root() + QStringLiteral("/missing")).toLocal8Bit());
    TSessionProccessControlThread thread(QStringLiteral("5"));
    thread.start();
    EXPECT_FALSE(thread.waitForProcessStarted(0));
    EXPECT_TRUE(thread.wait(5000));
}
