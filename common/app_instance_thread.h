#pragma once
// Single-instance markers: 16-byte blocks of named shared memory whose
// heartbeat a thread rewrites every two seconds. A marker is "alive" when its
// heartbeat changes while somebody watches it; a block left by a dead process
// stops changing and can be removed. Every marker is its user's alone, keyed
// from the user's runtime folder and guarded by a lock there that the holder
// keeps for its life (TUserMarker), but the global service marker, which every
// user sees (TGlobalServiceMarker).

#include "common/user_marker.h"

#include <QString>
#include <QThread>

#include <functional>

class TAppInstanceThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int BlockSize = 16;
    // The second word of every block (the first is BlockSize).
    static constexpr int MarkerValue = 70511;
    static constexpr int HeartbeatIntervalMs = 2000;
    static constexpr int PollMs = 200;
    static constexpr int AliveTestMs = 5000;
    // How long killMutex waits for other processes to let go of a stale block:
    // an agent panel or worker left by a killed service keeps testing its
    // marker until three tests in a row have failed.
    static constexpr int StaleRemovalWaitMs = 3 * (2000 + AliveTestMs) + AliveTestMs;

    static inline const QString Mutex_Kolvo_Global_Host_Agent = QStringLiteral("kolvo_global_host_agent");
    static inline const QString Mutex_Kolvo_User_Agent = QStringLiteral("kolvo_user_agent_");
    static inline const QString Mutex_Kolvo_User_Config = QStringLiteral("kolvo_user_config_");
    static inline const QString Ipc_Kolvo_User_Agent = QStringLiteral("kolvo_ipc_user_agent_");
    static inline const QString Ipc_Kolvo_Config = QStringLiteral("kolvo_ipc_config_");
    static inline const QString Ipc_Kolvo_Config_Settings = QStringLiteral("kolvo_ipc_config_settings_");

    TAppInstanceThread(const QString &mutexName, int value);
    ~TAppInstanceThread() override;

    // Before start, and before the marker is tested or cleared: takes the
    // guard of a user's marker, held until the thread ends (or this object
    // goes unstarted), also when no block can be had. False when another
    // holder of that marker lives, or a start of the same user at the same
    // moment has it. Only the guard's holder tests and clears the blocks: a
    // start that tested first could find the other start's block made and
    // attached just after its test, and wait it out as a stale one.
    bool claim();
    // After claim, for its holder, whose own guard isMutexAlive would count
    // as a live holder's: a block of the marker beats within ms (one left by
    // a holder that had no guard). For the global service marker, which has
    // no guard, isMutexAlive.
    bool isClaimedAlive(int ms) const;

    // For the global service marker: a block of this user's (its roles look
    // for their own service, never another user's).
    static bool isMutexExists(const QString &name);
    // Watches the heartbeat for up to ms, in PollMs steps; stopRequested,
    // when given, is asked at every step, and a stop gives false at once.
    // The global service marker is alive when any user's block beats.
    static bool isMutexAlive(const QString &name, int ms, const std::function<bool()> &stopRequested = {});
    // The global service marker: removes this user's stale blocks at once and
    // is true (others' blocks that do not beat never refuse a start).
    static bool killMutex(const QString &name);
    static QString correctMutexName(const QString &name);
    // USER, or the account name of the process's user id when USER is unset or
    // empty, so that two users never share marker or endpoint names.
    static QString getCurrentUserName();

    // Per-user name: prefix + login name, blanks removed.
    static QString userName(const QString &prefix) { return correctMutexName(prefix + getCurrentUserName()); }
    // Per-process endpoint of an agent panel or a worker ("kolvo_ipc_" + id).
    static QString processEndpointName(const QString &id);

    QString fMutexName;
    int fValue;

protected:
    void run() override;

private:
    TUserMarker::Guard fGuard;
};

// Watches the settings-window marker, this user's per-user service marker
// (its guard, or its block) and this user's global service marker, and asks
// the application to quit after three consecutive checks in which none was
// alive, so that panels and workers never outlive the roles that serve them
// (another user's service serves none of them), nor leave a service that
// runs without its blocks.
// A stop request is noticed within one step of its pauses and marker tests,
// so that a role asked to end is never kept by this thread.
class TAppInstanceWatchThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int CheckPauseMs = 2000;
    static constexpr int FailedChecksToQuit = 3;
    static constexpr int PauseStepMs = 100;

    explicit TAppInstanceWatchThread(QObject *parent = nullptr) : QThread(parent) {}

protected:
    void run() override;
};
