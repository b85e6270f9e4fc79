#include "common/app_instance_thread.h"

#include "common/global_const.h"
#include "common/global_service_marker.h"
#include "common/user_marker.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <pwd.h>
#include <unistd.h>

namespace {

// The global service marker is every user's to see: it has its own blocks.
bool isGlobalMarker(const QString &name)
{
    return name == TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent);
}

} // namespace

TAppInstanceThread::TAppInstanceThread(const QString &mutexName, int value)
    : fMutexName(mutexName), fValue(value)
{
}

TAppInstanceThread::~TAppInstanceThread() = default;

bool TAppInstanceThread::claim()
{
    return isGlobalMarker(fMutexName) || fGuard.take(fMutexName, PollMs);
}

bool TAppInstanceThread::isClaimedAlive(int ms) const
{
    if (isGlobalMarker(fMutexName))
        return isMutexAlive(fMutexName, ms);
    return TUserMarker::blockBeats(fMutexName, ms, PollMs);
}

bool TAppInstanceThread::isMutexExists(const QString &name)
{
    if (isGlobalMarker(name))
        return TGlobalServiceMarker::exists(TGlobalServiceMarker::Owners::ThisUser);
    return TUserMarker::exists(name);
}

bool TAppInstanceThread::isMutexAlive(const QString &name, int ms, const std::function<bool()> &stopRequested)
{
    if (isGlobalMarker(name))
        return TGlobalServiceMarker::isAlive(TGlobalServiceMarker::Owners::Anyone, ms, PollMs, stopRequested);
    return TUserMarker::isAlive(name, ms, PollMs, stopRequested);
}

bool TAppInstanceThread::killMutex(const QString &name)
{
    if (isGlobalMarker(name)) {
        // Blocks of others that do not beat are passed over, never a reason
        // to refuse.
        TGlobalServiceMarker::clearStale();
        return true;
    }
    // A process that is testing the marker's liveness (an agent panel
    // outliving a killed service) keeps the block for up to one liveness
    // test; reporting success before it is gone would let the new marker
    // thread give up silently.
    return TUserMarker::clearStale(name, StaleRemovalWaitMs, PollMs);
}

QString TAppInstanceThread::correctMutexName(const QString &name)
{
    QString out = name;
    out.remove(QLatin1Char(' '));
    return out;
}

QString TAppInstanceThread::getCurrentUserName()
{
    const QString user = QProcessEnvironment::systemEnvironment().value(QStringLiteral("USER"));
    if (!user.isEmpty())
        return user;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("uid%1").arg(getuid());
}

QString TAppInstanceThread::processEndpointName(const QString &id)
{
    return GlobalConst::VerAbbr.toLower() + QStringLiteral("_ipc_") + id;
}

void TAppInstanceThread::run()
{
    const auto stopRequested = [this] { return isInterruptionRequested(); };
    const bool held = isGlobalMarker(fMutexName)
                          ? TGlobalServiceMarker::hold(fValue, HeartbeatIntervalMs, PollMs, stopRequested)
                          : TUserMarker::hold(fMutexName, fValue, HeartbeatIntervalMs, PollMs, stopRequested);
    // Without a block the guard alone tells this user's roles that the
    // holder lives: kept until the holder lets go.
    while (!held && fGuard.locked() && !isInterruptionRequested())
        QThread::msleep(PollMs);
    fGuard.release();
    if (!held)
        requestInterruption();
}

void TAppInstanceWatchThread::run()
{
    int failed = 0;
    const QString configMarker = TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Config);
    const QString serviceMarker = TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent);
    // A role that is ending waits for this thread: a marker test that ran
    // on for its seconds would outlast the service's grace for a worker.
    const auto stopRequested = [this] { return isInterruptionRequested(); };
    while (!isInterruptionRequested()) {
        for (int slept = 0; slept < CheckPauseMs && !isInterruptionRequested(); slept += PauseStepMs)
            QThread::msleep(PauseStepMs);
        if (isInterruptionRequested())
            return;
        // Only this user's service serves this user's panels and workers. A
        // service that found every global slot held by others' blocks, or
        // could make no block at all, runs without them: then its per-user
        // marker's guard stands for it.
        const auto globalAlive = [&] {
            return TGlobalServiceMarker::exists(TGlobalServiceMarker::Owners::ThisUser) &&
                   TGlobalServiceMarker::isAlive(TGlobalServiceMarker::Owners::ThisUser,
                                                 TAppInstanceThread::AliveTestMs, TAppInstanceThread::PollMs,
                                                 stopRequested);
        };
        const bool alive =
            TAppInstanceThread::isMutexAlive(configMarker, TAppInstanceThread::AliveTestMs, stopRequested) ||
            TAppInstanceThread::isMutexAlive(serviceMarker, TAppInstanceThread::AliveTestMs, stopRequested) ||
            globalAlive();
        if (isInterruptionRequested())
            return;
        failed = alive ? 0 : failed + 1;
        if (failed >= FailedChecksToQuit) {
            if (QCoreApplication *app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
            return;
        }
    }
}
