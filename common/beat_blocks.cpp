/*
 * Shares System V shared-memory blocks between processes through a heartbeat kept in a 64-bit word
 * at a fixed offset. A living owner writes a nonzero tick count into that word, and a watcher that
 * sees it change takes the owner as alive, while a zero means never written or given up. make
 * creates a block exclusively, find reads its owner, size and attach count, and detachLast removes
 * one of this user's blocks once nothing stays attached. anyBeats attaches read-only, notes the
 * first beat of each block and polls until one changes, and beatUntilStop writes the layout, beats
 * and finally clears the beat.
 */
#include "common/beat_blocks.h"

#include "common/app_instance_thread.h"
#include "common/tick_count.h"

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace kolvo::beatblocks {

namespace {

// Byte offsets of the layout: a 32-bit size, a 32-bit value, then the 64-bit beat, which at 8 sits
// on a 64-bit boundary from the block's start, as the atomic access needs.
constexpr int SizeOffset = 0;
constexpr int ValueOffset = 4;
constexpr int BeatOffset = 8;

// Both the current owner and the creator must be this effective user, so a block this user made
// but handed on, or one handed to this user, does not count as ours.
bool isOurs(const shmid_ds &info)
{
    return info.shm_perm.uid == ::geteuid() && info.shm_perm.cuid == ::geteuid();
}

qint64 readBeat(const char *block)
{
    // The acquire load pairs with the owner's release store, so a watcher that sees a nonzero beat
    // also sees the size and value copied before it.
    return __atomic_load_n(reinterpret_cast<const qint64 *>(block + BeatOffset), __ATOMIC_ACQUIRE);
}

void writeBeat(char *block, qint64 beat)
{
    __atomic_store_n(reinterpret_cast<qint64 *>(block + BeatOffset), beat, __ATOMIC_RELEASE);
}

} // namespace

quint32 hash(const char *data, int size, quint32 from)
{
    // The loop carries the state in from, so hash(b, nb, hash(a, na)) equals the hash of a
    // followed by b.
    for (int i = 0; i < size; ++i) {
        from ^= quint8(data[i]);
        from *= 16777619u;
    }
    return from;
}

int make(int key, int mode)
{
    static const bool refused = !qEnvironmentVariableIsEmpty(RefusalVariable);
    if (refused) {
        errno = ENOSPC;
        return -1;
    }
    // IPC_EXCL makes shmget fail with EEXIST rather than join a block already standing, so only
    // one caller can win a key; the refusal above sets errno the same way, leaving callers one
    // failure path.
    return ::shmget(key_t(key), TAppInstanceThread::BlockSize, IPC_CREAT | IPC_EXCL | mode);
}

bool find(int key, Block &block)
{
    // Size 0 with no flags only looks up an existing key; a missing block or a failed IPC_STAT
    // (for example, no read permission) returns false and leaves block unchanged.
    const int id = ::shmget(key_t(key), 0, 0);
    shmid_ds info{};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0)
        return false;
    block.id = id;
    block.ours = isOurs(info);
    block.size = qint64(info.shm_segsz);
    block.attached = qint64(info.shm_nattch);
    return true;
}

bool anyStands(const std::vector<int> &keys, bool oursOnly)
{
    for (const int key : keys) {
        Block block;
        if (find(key, block) && (!oursOnly || block.ours))
            return true;
    }
    return false;
}

void remove(int id)
{
    ::shmctl(id, IPC_RMID, nullptr);
}

void detachLast(int id, const void *at)
{
    ::shmdt(at);
    shmid_ds info{};
    // The stat after shmdt no longer counts this process, so the block is removed only when nobody
    // else attaches it and it is ours; a stranger's block or a failed stat is left alone.
    if (::shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch == 0 && isOurs(info))
        remove(id);
}

bool anyBeats(const std::vector<int> &keys, bool oursOnly, int ms, int pollMs,
              const std::function<bool()> &stopRequested)
{
    // A watched block: its read-only mapping, the first nonzero beat seen (0 until then), and
    // whether it still takes part.
    struct Watch
    {
        int id;
        const char *block;
        qint64 first;
        bool open;
    };
    std::vector<Watch> watches;
    // Detaches every attached block on every return, the early true included.
    struct Detach
    {
        std::vector<Watch> &watches;
        ~Detach()
        {
            for (const Watch &watch : watches)
                detachLast(watch.id, watch.block);
        }
    } detach{watches};
    for (const int key : keys) {
        Block block;
        // Blocks too small for the layout are skipped, so the read at BeatOffset stays inside the
        // mapping.
        if (!find(key, block) || (oursOnly && !block.ours) || block.size < TAppInstanceThread::BlockSize)
            continue;
        void *at = ::shmat(block.id, nullptr, SHM_RDONLY);
        if (at != reinterpret_cast<void *>(-1))
            watches.push_back({block.id, static_cast<const char *>(at), 0, true});
    }
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        // Time and stop are checked before each round, so ms of 0 returns false without reading a
        // beat.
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
            // One reading proves nothing, since a dead owner's last beat stays in place; only a
            // later, different reading does. For example, 5000, then 5000 goes on, then 5250
            // returns true.
            if (watch.first == 0)
                watch.first = beat;
            else if (beat != watch.first)
                return true;
            watching = true;
        }
        // With every block closed (or none attached) no beat can come, so this returns false
        // without waiting out ms.
        if (!watching)
            return false;
        QThread::msleep(pollMs);
    }
}

void beatUntilStop(char *block, qint32 value, int intervalMs, int pollMs,
                   const std::function<bool()> &stopRequested)
{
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
    // A beat of 0 tells whoever still looks at the block (a role about to
    // start, a watcher) that its owner has gone, without waiting out a
    // liveness test.
    writeBeat(block, 0);
}

} // namespace kolvo::beatblocks
