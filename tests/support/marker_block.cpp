/*
 * Makes or finds System V shared memory blocks under the keys TUserMarker computes from a marker
 * name, a slot, the marker secret and this user's euid. create uses slot 0 only and fails if that
 * key already exists. attach tries each slot and takes the first block both owned and created by
 * this user. The block starts with the size and value as 32-bit ints, followed at offset 8 by the
 * beat, a 64-bit int read atomically.
 */
#include "marker_block.h"

#include "common/app_instance_thread.h"
#include "common/user_marker.h"

#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace kolvo::test {

namespace {

bool isOurs(int id, shmid_ds &info)
{
    return ::shmctl(id, IPC_STAT, &info) == 0 && info.shm_perm.uid == ::geteuid() &&
           info.shm_perm.cuid == ::geteuid();
}

} // namespace

bool MarkerBlock::create(const QString &name, qint64 beat)
{
    detach();
    const int key = TUserMarker::systemKey(name, 0, TUserMarker::ensureSecret(), ::geteuid());
    // IPC_EXCL makes create fail rather than reuse a block already under this key.
    const int id = ::shmget(key_t(key), TAppInstanceThread::BlockSize, IPC_CREAT | IPC_EXCL | TUserMarker::BlockMode);
    if (id < 0)
        return false;
    void *at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    fId = id;
    fBlock = static_cast<char *>(at);
    const qint32 header[] = {TAppInstanceThread::BlockSize, TAppInstanceThread::MarkerValue};
    std::memcpy(fBlock, header, sizeof header);
    std::memcpy(fBlock + 8, &beat, sizeof beat);
    return true;
}

bool MarkerBlock::attach(const QString &name)
{
    detach();
    const QByteArray secret = TUserMarker::secret();
    for (int slot = 0; slot < TUserMarker::Slots; ++slot) {
        const int id = ::shmget(key_t(TUserMarker::systemKey(name, slot, secret, ::geteuid())), 0, 0);
        shmid_ds info{};
        if (id < 0 || !isOurs(id, info))
            continue;
        void *at = ::shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void *>(-1))
            return false;
        fId = id;
        fBlock = static_cast<char *>(at);
        return true;
    }
    return false;
}

void MarkerBlock::detach()
{
    if (!fBlock)
        return;
    ::shmdt(fBlock);
    fBlock = nullptr;
    shmid_ds info{};
    // Removed only when no process, including a role, still has it attached.
    if (isOurs(fId, info) && info.shm_nattch == 0)
        ::shmctl(fId, IPC_RMID, nullptr);
    fId = -1;
}

qint32 MarkerBlock::size() const
{
    qint32 v = 0;
    if (fBlock)
        std::memcpy(&v, fBlock, sizeof v);
    return v;
}

qint32 MarkerBlock::value() const
{
    qint32 v = 0;
    if (fBlock)
        std::memcpy(&v, fBlock + 4, sizeof v);
    return v;
}

qint64 MarkerBlock::beat() const
{
    return fBlock ? __atomic_load_n(reinterpret_cast<const qint64 *>(fBlock + 8), __ATOMIC_ACQUIRE) : 0;
}

} // namespace kolvo::test
