// Many relayed logons in a row, and side by side while every core of the
// machine is busy: each one comes through its switch to TLS and key proof
// at the first try.

#include "relix_fixture.h"

#include <QMutex>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace kolvo::test;
using namespace kolvo::viewer;

namespace {
constexpr int RegistrationMs = 5000;
constexpr int LowestPriority = 19;

// Keeps that many threads spinning while it lives. They run at the lowest
// priority: every core stays busy, yet the other tests that run beside this
// one keep their pace.
class MachineLoad
{
public:
    explicit MachineLoad(int threads)
    {
        for (int i = 0; i < threads; ++i)
            fThreads.emplace_back([this] {
                ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), LowestPriority);
                volatile unsigned long x = 0;
                while (!fStop)
                    for (int k = 0; k < 100000; ++k)
                        x = x * 31 + unsigned(k);
            });
    }
    ~MachineLoad()
    {
        fStop = true;
        for (std::thread &t : fThreads)
            t.join();
    }
    MachineLoad(const MachineLoad &) = delete;
    MachineLoad &operator=(const MachineLoad &) = delete;

private:
    std::atomic<bool> fStop{false};
    std::vector<std::thread> fThreads;
};
} // namespace

class RelayStress : public RelixFixture
{
protected:
    void SetUp() override
    {
        IdSettings id;
        id.entryPort = fFake.listenControl();
        fViewerPort = fFake.listenViewer();
        ASSERT_NE(fViewerPort, 0);
        writeSettings(id);
        startService();
        ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    }

    // Rounds of `parallel` relayed logons side by side; where each failed one
    // stopped.
    QStringList logons(int rounds, int parallel)
    {
        QStringList failures;
        QMutex lock;
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::thread> threads;
            for (int i = 0; i < parallel; ++i)
                threads.emplace_back([&] {
                    const LogonResult r = relayedLogon();
                    if (!r.ok()) {
                        QMutexLocker l(&lock);
                        failures.append(r.error);
                    }
                });
            for (std::thread &t : threads)
                t.join();
        }
        return failures;
    }
};

TEST_F(RelayStress, RelayedLogonsInARow)
{
    const QStringList failures = logons(30, 1);
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(fFake.relays().size(), 30);
}

TEST_F(RelayStress, RelayedLogonsSideBySideOnABusyMachine)
{
    MachineLoad load(QThread::idealThreadCount());
    const QStringList failures = logons(8, 4);
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(serviceAlive());
}
