#include "common/global_service_marker.h"

#include "common/app_instance_thread.h"
#include "common/beat_blocks.h"
#include "common/report.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <vector>

namespace {

namespace blocks = kolvo::beatblocks;

// The top byte of every key, so that a clean-up can tell the marker's blocks
// from others' (Qt's carry 'Q').
constexpr quint32 KeyTag = 'K';
// The low bits number the slot, the bits between come from the place.
constexpr int SlotBits = 4;
constexpr quint32 PlaceBits = 0xFFFFFu;
static_assert(TGlobalServiceMarker::Slots <= (1 << SlotBits), "a slot number must fit its bits");

std::vector<int> keys()
{
    const QByteArray place = TGlobalServiceMarker::place();
    std::vector<int> keys;
    for (int slot = 0; slot < TGlobalServiceMarker::Slots; ++slot)
        keys.push_back(TGlobalServiceMarker::systemKey(slot, place));
    return keys;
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
    const quint32 hash = blocks::hash(place.constData(), place.size());
    return int((KeyTag << 24) | ((hash & PlaceBits) << SlotBits) | quint32(slot));
}

bool TGlobalServiceMarker::exists(Owners owners)
{
    return blocks::anyStands(keys(), owners == Owners::ThisUser);
}

bool TGlobalServiceMarker::isAlive(Owners owners, int ms, int pollMs, const std::function<bool()> &stopRequested)
{
    return blocks::anyBeats(keys(), owners == Owners::ThisUser, ms, pollMs, stopRequested);
}

void TGlobalServiceMarker::clearStale()
{
    for (const int key : keys()) {
        blocks::Block block;
        // Someone still testing the block keeps its memory, not its key: the
        // slot is free at once.
        if (blocks::find(key, block) && block.ours)
            blocks::remove(block.id);
    }
}

bool TGlobalServiceMarker::hold(qint32 value, int intervalMs, int pollMs, const std::function<bool()> &stopRequested)
{
    if (exists(Owners::ThisUser))
        return false;
    int id = -1;
    int refusal = 0;
    for (int slot = 0; slot < Slots && id < 0; ++slot) {
        // Taken by another user (a block left by a killed service, one that
        // started at the same moment, or one that never beats): the next slot.
        id = blocks::make(systemKey(slot), BlockMode);
        if (id < 0 && errno != EEXIST)
            refusal = errno;
    }
    // The service serves on; its roles follow its per-user marker meanwhile.
    if (id < 0 && refusal != 0) {
        kolvo::reportToUser(QStringLiteral("cannot make the global service marker: %1; serving without it, so a "
                                           "service of another user is not refused meanwhile")
                                .arg(QString::fromLocal8Bit(std::strerror(refusal))));
        return false;
    }
    if (id < 0) {
        kolvo::reportToUser(QStringLiteral("every slot of the global service marker is held by a block that does "
                                           "not beat; serving without it, so a service of another user is not "
                                           "refused meanwhile"));
        return false;
    }
    void *at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        blocks::remove(id);
        return false;
    }
    char *block = static_cast<char *>(at);
    blocks::beatUntilStop(block, value, intervalMs, pollMs, stopRequested);
    ::shmdt(block);
    blocks::remove(id);
    return true;
}
