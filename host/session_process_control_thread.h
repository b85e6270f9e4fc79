#pragma once
// Supervision of one worker process: the thread starts the worker ("-work
// -ipc ID"), reports when it has started, notices when it ends and stops it
// when asked. Owned by the connection thread of one screen channel, which
// replaces a finished supervision thread with a new one under a new id.

#include <QString>
#include <QThread>

#include <atomic>

class TSessionProccessControlThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int StartWaitMs = 10000;
    // Pause between the process's start and fStarted.
    static constexpr int StartedDelayMs = 1000;
    static constexpr int FinishPollMs = 500;
    // Between the terminate request and the kill.
    static constexpr int KillDelayMs = 1000;
    static constexpr int StartedPollMs = 100;

    // Test seam: names a program launched in place of this executable, with
    // the same arguments.
    static inline const char *const WorkerExeVariable = "KOLVO_HOST_TEST_WORKER_EXE";

    explicit TSessionProccessControlThread(QString ipcId);
    ~TSessionProccessControlThread() override;

    // True as soon as fStarted is seen; false when the thread is not running
    // or finishes, or when aMs > 0 and aMs have passed (aMs <= 0: no limit).
    bool waitForProcessStarted(int aMs);
    // The worker's process id while it runs, else 0.
    qint64 processId() const { return fPid.load(); }

    const QString fIpcId;
    // Polled by the owner without a lock.
    std::atomic<bool> fStarted{false};

protected:
    void run() override;

private:
    std::atomic<qint64> fPid{0};
};
