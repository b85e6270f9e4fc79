#include "common/app_instance_thread.h"

#include "common/global_const.h"
#include "common/global_service_marker.h"
#include "common/tick_count.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QSharedMemory>

#include <pwd.h>
#include <unistd.h>

#include <cstring>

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

bool TAppInstanceThread::isMutexExists(const QString &name)
{
    if (isGlobalMarker(name))
        return TGlobalServiceMarker::exists(TGlobalServiceMarker::Owners::ThisUser);
    QSharedMemory probe(name);
    const bool attached = probe.attach(QSharedMemory::ReadWrite);
    if (attached)
        probe.detach();
    return attached;
}

bool TAppInstanceThread::isMutexAlive(const QString &name, int ms, const std::function<bool()> &stopRequested)
{
    if (isGlobalMarker(name))
        return TGlobalServiceMarker::isAlive(TGlobalServiceMarker::Owners::Anyone, ms, PollMs, stopRequested);
    if (!isMutexExists(name))
        return false;
    QSharedMemory mem(name);
    if (!mem.attach(QSharedMemory::ReadWrite))
        return false;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 first = 0;
    qint64 latest = 0;
    for (;;) {
        if (elapsed.elapsed() >= ms || (stopRequested && stopRequested()))
            return false;
        if (mem.size() < BlockSize || !mem.lock())
            return false;
        qint64 beat = 0;
        std::memcpy(&beat, static_cast<const char *>(mem.constData()) + 8, sizeof(beat));
        mem.unlock();
        if (first == 0) {
            first = beat;
            if (first == 0)
                return false;
        } else {
            // The owner clears the beat as it lets go: ended, not late.
            if (beat == 0)
                return false;
            latest = beat;
        }
        if (latest != 0 && latest != first)
            return true;
        QThread::msleep(PollMs);
    }
}

bool TAppInstanceThread::killMutex(const QString &name)
{
    if (isGlobalMarker(name)) {
        // Blocks of others that do not beat are passed over, never a reason
        // to refuse.
        TGlobalServiceMarker::clearStale();
        return true;
    }
    // Detaching the last attachment removes a stale block. A process that is
    // testing the marker's liveness (an agent panel outliving a killed
    // service) keeps the block for up to one liveness test; reporting success
    // before it is gone would let the new marker thread give up silently.
    QElapsedTimer waited;
    waited.start();
    while (isMutexExists(name)) {
        if (waited.elapsed() > StaleRemovalWaitMs)
            return false;
        QThread::msleep(PollMs);
    }
    return true;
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
    if (isGlobalMarker(fMutexName)) {
        const auto stopRequested = [this] { return isInterruptionRequested(); };
        if (!TGlobalServiceMarker::hold(fValue, HeartbeatIntervalMs, PollMs, stopRequested))
            requestInterruption();
        return;
    }
    if (isMutexExists(fMutexName)) {
        requestInterruption();
        return;
    }
    QSharedMemory mem(fMutexName);
    {
        QSharedMemory late(fMutexName);
        if (late.attach(QSharedMemory::ReadWrite))
            late.detach();
    }
    if (!mem.create(BlockSize, QSharedMemory::ReadWrite)) {
        requestInterruption();
        return;
    }
    QElapsedTimer sinceBeat;
    sinceBeat.start();
    // The first beat goes out at once: a block that still reads zero looks
    // like one left by a killed process to a start that tests it meanwhile.
    for (bool first = true; !isInterruptionRequested(); first = false) {
        if (!first) {
            QThread::msleep(PollMs);
            if (sinceBeat.elapsed() < HeartbeatIntervalMs)
                continue;
        }
        if (mem.size() < BlockSize || !mem.lock())
            break;
        char *block = static_cast<char *>(mem.data());
        const qint32 size = BlockSize;
        const qint32 value = fValue;
        // Never 0, even in the process's first millisecond: 0 reads as gone.
        const qint64 beat = qMax<qint64>(1, TTickCount::getTickCount());
        std::memcpy(block, &size, sizeof(size));
        std::memcpy(block + 4, &value, sizeof(value));
        std::memcpy(block + 8, &beat, sizeof(beat));
        mem.unlock();
        sinceBeat.restart();
    }
    // A beat of 0 tells whoever still looks at the block (a role about to
    // start, a watcher) that its owner has gone, without waiting out a
    // liveness test.
    if (mem.size() >= BlockSize && mem.lock()) {
        const qint64 ended = 0;
        std::memcpy(static_cast<char *>(mem.data()) + 8, &ended, sizeof(ended));
        mem.unlock();
    }
    mem.detach();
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
        // service that found every global slot held by others' blocks runs
        // without one: then its own per-user marker stands for it.
        const auto serviceAlive = [&] {
            if (TGlobalServiceMarker::exists(TGlobalServiceMarker::Owners::ThisUser))
                return TGlobalServiceMarker::isAlive(TGlobalServiceMarker::Owners::ThisUser,
                                                     TAppInstanceThread::AliveTestMs, TAppInstanceThread::PollMs,
                                                     stopRequested);
            return TAppInstanceThread::isMutexAlive(serviceMarker, TAppInstanceThread::AliveTestMs, stopRequested);
        };
        const bool alive =
            TAppInstanceThread::isMutexAlive(configMarker, TAppInstanceThread::AliveTestMs, stopRequested) ||
            serviceAlive();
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
