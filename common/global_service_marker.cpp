#include "common/global_service_marker.h"

#include "common/app_instance_thread.h"
#include "common/report.h"
#include "common/tick_count.h"

#include <QElapsedTimer>
#include <QThread>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr int SizeOffset = 0;
constexpr int ValueOffset = 4;
constexpr int BeatOffset = 8;
// The top byte of every key, so that a clean-up can tell the marker's blocks
// from others' (Qt's carry 'Q').
constexpr quint32 KeyTag = 'K';
// The low bits number the slot, the bits between come from the place.
constexpr int SlotBits = 4;
constexpr quint32 PlaceBits = 0xFFFFFu;
static_assert(TGlobalServiceMarker::Slots <= (1 << SlotBits), "a slot number must fit its bits");

// FNV-1a: the same number in every process, whatever Qt's hash seed is.
quint32 placeHash(const QByteArray &place)
{
    quint32 hash = 2166136261u;
    for (const char c : place) {
        hash ^= quint8(c);
        hash *= 16777619u;
    }
    return hash;
}

// A block standing in a slot, as far as this user may read it.
struct Block
{
    int id = -1;
    // Made by this user and still owned by it: a maker may hand a block to
    // another owner, so a block owned by this user may be a stranger's.
    bool ours = false;
    qint64 size = 0;
};

bool isOurs(const shmid_ds &info)
{
    return info.shm_perm.uid == ::geteuid() && info.shm_perm.cuid == ::geteuid();
}

bool findBlock(int slot, Block &block)
{
    const int id = ::shmget(key_t(TGlobalServiceMarker::systemKey(slot)), 0, 0);
    shmid_ds info{};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0)
        return false;
    block.id = id;
    block.ours = isOurs(info);
    block.size = qint64(info.shm_segsz);
    return true;
}

void removeBlock(int id)
{
    ::shmctl(id, IPC_RMID, nullptr);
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

QByteArray TGlobalServiceMarker::place()
{
    // The machine's one place, unless a test names its own.
    const QByteArray test = qgetenv(PlaceVariable);
    if (!test.isEmpty())
        return test;
    return TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent).toUtf8();
}

int TGlobalServiceMarker::systemKey(int slot, const QByteArray &place)
{
    return int((KeyTag << 24) | ((placeHash(place) & PlaceBits) << SlotBits) | quint32(slot));
}

bool TGlobalServiceMarker::exists(Owners owners)
{
    for (int slot = 0; slot < Slots; ++slot) {
        Block block;
        if (findBlock(slot, block) && (owners == Owners::Anyone || block.ours))
            return true;
    }
    return false;
}

bool TGlobalServiceMarker::isAlive(Owners owners, int ms, int pollMs, const std::function<bool()> &stopRequested)
{
    struct Watch
    {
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
                if (::shmctl(watch.id, IPC_STAT, &info) == 0 && info.shm_nattch == 0 && isOurs(info))
                    removeBlock(watch.id);
            }
        }
    } detach{watches};
    for (int slot = 0; slot < Slots; ++slot) {
        Block block;
        if (!findBlock(slot, block) || block.size < TAppInstanceThread::BlockSize)
            continue;
        if (owners == Owners::ThisUser && !block.ours)
            continue;
        void *at = ::shmat(block.id, nullptr, SHM_RDONLY);
        if (at != reinterpret_cast<void *>(-1))
            watches.push_back({block.id, static_cast<const char *>(at), 0, true});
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

void TGlobalServiceMarker::clearStale()
{
    for (int slot = 0; slot < Slots; ++slot) {
        Block block;
        // Someone still testing the block keeps its memory, not its key: the
        // slot is free at once.
        if (findBlock(slot, block) && block.ours)
            removeBlock(block.id);
    }
}

bool TGlobalServiceMarker::hold(qint32 value, int intervalMs, int pollMs, const std::function<bool()> &stopRequested)
{
    if (exists(Owners::ThisUser))
        return false;
    int id = -1;
    for (int slot = 0; slot < Slots && id < 0; ++slot) {
        // Taken by another user (a block left by a killed service, one that
        // started at the same moment, or one that never beats): the next slot.
        id = ::shmget(key_t(systemKey(slot)), TAppInstanceThread::BlockSize, IPC_CREAT | IPC_EXCL | BlockMode);
    }
    if (id < 0) {
        kolvo::reportToUser(QStringLiteral("every slot of the global service marker is held by a block that does "
                                           "not beat; serving without it, so a service of another user is not "
                                           "refused meanwhile"));
        return false;
    }
    void *at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        removeBlock(id);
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
    removeBlock(id);
    return true;
}
