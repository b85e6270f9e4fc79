#include "common/global_service_marker.h"

#include "common/app_instance_thread.h"
#include "common/tick_count.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSharedMemory>
#include <QThread>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr int SizeOffset = 0;
constexpr int ValueOffset = 4;
constexpr int BeatOffset = 8;
// The project byte Qt gives ftok for its blocks: a block that Qt made for
// slot 0's name has the same key.
constexpr int KeyProject = 'Q';

QString slotName(int slot)
{
    const QString base = TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent);
    return slot == 0 ? base : base + QLatin1Char('_') + QString::number(slot);
}

QByteArray keyPath(int slot)
{
    return QFile::encodeName(TGlobalServiceMarker::keyFile(slot));
}

// A block standing in a slot, as far as this user may read it.
struct Block
{
    int id = -1;
    uid_t owner = 0;
    qint64 size = 0;
};

bool findBlock(int slot, Block &block)
{
    const key_t key = ::ftok(keyPath(slot).constData(), KeyProject);
    if (key == -1)
        return false;
    const int id = ::shmget(key, 0, 0);
    shmid_ds info{};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0)
        return false;
    block.id = id;
    block.owner = info.shm_perm.uid;
    block.size = qint64(info.shm_segsz);
    return true;
}

// Nothing stands in the slot: no key file yet (made when it is taken), or no
// block under its key.
bool slotFree(int slot)
{
    const key_t key = ::ftok(keyPath(slot).constData(), KeyProject);
    if (key == -1)
        return errno == ENOENT;
    return ::shmget(key, 0, 0) < 0 && errno == ENOENT;
}

// Only after its own block went: the key file of a slot serves whoever takes
// the slot next, and another user's file in a shared temp folder stays.
void removeBlock(int slot, int id)
{
    if (::shmctl(id, IPC_RMID, nullptr) == 0)
        ::unlink(keyPath(slot).constData());
}

qint64 readBeat(const char *block)
{
    return __atomic_load_n(reinterpret_cast<const qint64 *>(block + BeatOffset), __ATOMIC_ACQUIRE);
}

void writeBeat(char *block, qint64 beat)
{
    __atomic_store_n(reinterpret_cast<qint64 *>(block + BeatOffset), beat, __ATOMIC_RELEASE);
}

} // namespace

QString TGlobalServiceMarker::keyFile(int slot)
{
    // The file Qt would key a block of this name with.
    return QSharedMemory(slotName(slot)).nativeKey();
}

bool TGlobalServiceMarker::exists(Owners owners)
{
    for (int slot = 0; slot < Slots; ++slot) {
        Block block;
        if (findBlock(slot, block) && (owners == Owners::Anyone || block.owner == ::geteuid()))
            return true;
    }
    return false;
}

bool TGlobalServiceMarker::isAlive(Owners owners, int ms, int pollMs, const std::function<bool()> &stopRequested)
{
    struct Watch
    {
        int slot;
        int id;
        const char *block;
        qint64 first;
        bool open;
    };
    std::vector<Watch> watches;
    // The last one to let go of a block of this user's that nobody holds
    // removes it: its owner has gone (an owner stays attached while it lives).
    struct Detach
    {
        std::vector<Watch> &watches;
        ~Detach()
        {
            for (const Watch &watch : watches) {
                ::shmdt(watch.block);
                shmid_ds info{};
                if (::shmctl(watch.id, IPC_STAT, &info) == 0 && info.shm_nattch == 0 &&
                    info.shm_perm.uid == ::geteuid())
                    removeBlock(watch.slot, watch.id);
            }
        }
    } detach{watches};
    for (int slot = 0; slot < Slots; ++slot) {
        Block block;
        if (!findBlock(slot, block) || block.size < TAppInstanceThread::BlockSize)
            continue;
        if (owners == Owners::ThisUser && block.owner != ::geteuid())
            continue;
        void *at = ::shmat(block.id, nullptr, SHM_RDONLY);
        if (at != reinterpret_cast<void *>(-1))
            watches.push_back({slot, block.id, static_cast<const char *>(at), 0, true});
    }
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        if (elapsed.elapsed() >= ms || (stopRequested && stopRequested()))
            return false;
        bool watching = false;
        for (Watch &watch : watches) {
            if (!watch.open)
                continue;
            const qint64 beat = readBeat(watch.block);
            // Never written yet, or cleared by an owner that let go.
            if (beat == 0) {
                watch.open = false;
                continue;
            }
            if (watch.first == 0)
                watch.first = beat;
            else if (beat != watch.first)
                return true;
            watching = true;
        }
        if (!watching)
            return false;
        QThread::msleep(pollMs);
    }
}

bool TGlobalServiceMarker::clearStale()
{
    bool free = false;
    for (int slot = 0; slot < Slots; ++slot) {
        Block block;
        // Someone still testing the block keeps its memory, not its key: the
        // slot is free at once.
        if (findBlock(slot, block) && block.owner == ::geteuid())
            removeBlock(slot, block.id);
        free = free || slotFree(slot);
    }
    return free;
}

bool TGlobalServiceMarker::hold(qint32 value, int intervalMs, int pollMs, const std::function<bool()> &stopRequested)
{
    if (exists(Owners::ThisUser))
        return false;
    int id = -1;
    int slot = 0;
    for (; slot < Slots; ++slot) {
        const QByteArray path = keyPath(slot);
        // Never opens another user's key file: a shared temp folder may
        // refuse that (protected regular files), and ftok only needs it to stand.
        const int fd = ::open(path.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        const key_t key = ::ftok(path.constData(), KeyProject);
        if (key == -1)
            continue;
        // Taken by another user (a block left by a killed service, or one
        // that started at the same moment): the next slot.
        id = ::shmget(key, TAppInstanceThread::BlockSize, IPC_CREAT | IPC_EXCL | BlockMode);
        if (id >= 0)
            break;
    }
    if (id < 0)
        return false;
    void *at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        removeBlock(slot, id);
        return false;
    }
    char *block = static_cast<char *>(at);
    const qint32 size = TAppInstanceThread::BlockSize;
    std::memcpy(block + SizeOffset, &size, sizeof(size));
    std::memcpy(block + ValueOffset, &value, sizeof(value));
    QElapsedTimer sinceBeat;
    sinceBeat.start();
    // The first beat goes out at once: a block that still reads zero looks
    // like one whose owner has gone to a start that tests it meanwhile.
    for (bool first = true; !stopRequested(); first = false) {
        if (!first) {
            QThread::msleep(pollMs);
            if (sinceBeat.elapsed() < intervalMs)
                continue;
        }
        // Never 0, even in the process's first millisecond: 0 reads as gone.
        writeBeat(block, qMax<qint64>(1, TTickCount::getTickCount()));
        sinceBeat.restart();
    }
    // Whoever still looks at the block learns at once that its owner has gone.
    writeBeat(block, 0);
    ::shmdt(block);
    removeBlock(slot, id);
    return true;
}
