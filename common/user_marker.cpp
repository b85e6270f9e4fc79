#include "common/user_marker.h"

#include "common/app_instance_thread.h"
#include "common/local_endpoint.h"
#include "common/report.h"
#include "common/secure_random.h"
#include "common/tick_count.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int SizeOffset = 0;
constexpr int ValueOffset = 4;
constexpr int BeatOffset = 8;
// The top byte of every key, so that a clean-up can tell these blocks from
// the global marker's ('K') and Qt's ('Q').
constexpr quint32 KeyTag = 'k';
// How often a block made for the marker may vanish before it is attached
// (someone testing the name removed it as a stale one) before hold gives up.
constexpr int MakeRounds = 3;

QString secretPath(const QString &folder)
{
    return folder + QLatin1Char('/') + QLatin1String(TUserMarker::SecretFileName);
}

// A user's blocks' keys are all derived from its runtime folder's number:
// every role of the user computes the same ones.
struct Keys
{
    int slot[TUserMarker::Slots];
};

Keys keysOf(const QString &name)
{
    const QByteArray secret = TUserMarker::secret();
    Keys keys{};
    for (int slot = 0; slot < TUserMarker::Slots; ++slot)
        keys.slot[slot] = TUserMarker::systemKey(name, slot, secret, ::geteuid());
    return keys;
}

// A block standing under a key, as far as this user may read it.
struct Block
{
    int id = -1;
    // Made by this user and still owned by it: a maker may hand a block to
    // another owner, so a block owned by this user may be a stranger's.
    bool ours = false;
    qint64 size = 0;
    qint64 attached = 0;
};

bool isOurs(const shmid_ds &info)
{
    return info.shm_perm.uid == ::geteuid() && info.shm_perm.cuid == ::geteuid();
}

bool findBlock(int key, Block &block)
{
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

// Whoever lets go of one of this user's blocks last removes it: an owner
// stays attached while it lives.
void detachLast(int id, const void *at)
{
    ::shmdt(at);
    shmid_ds info{};
    if (::shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch == 0 && isOurs(info))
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

// Makes a block in the first slot that nobody holds and attaches it; null
// when there is none, which is said on stderr.
char *makeBlock(const QString &name, int &id)
{
    int refusal = 0;
    for (int round = 0; round < MakeRounds; ++round) {
        const Keys keys = keysOf(name);
        for (int slot = 0; slot < TUserMarker::Slots; ++slot) {
            id = ::shmget(key_t(keys.slot[slot]), TAppInstanceThread::BlockSize,
                          IPC_CREAT | IPC_EXCL | TUserMarker::BlockMode);
            if (id >= 0)
                break;
            if (errno != EEXIST) {
                refusal = errno;
                continue;
            }
            // Made by a start of this user's at the same moment: that one
            // holds the marker. Taken by another user's: the next slot.
            Block taken;
            if (findBlock(keys.slot[slot], taken) && taken.ours)
                return nullptr;
        }
        if (id < 0)
            break;
        void *at = ::shmat(id, nullptr, 0);
        if (at != reinterpret_cast<void *>(-1))
            return static_cast<char *>(at);
        // Never left behind unattached, in case it still stands.
        ::shmctl(id, IPC_RMID, nullptr);
    }
    if (refusal != 0)
        kolvo::reportToUser(QStringLiteral("cannot make the marker %1: %2; running without it")
                                .arg(name, QString::fromLocal8Bit(std::strerror(refusal))));
    else if (id < 0)
        kolvo::reportToUser(QStringLiteral("every slot of the marker %1 is held by a block of another user; "
                                           "running without it, so a second start is not refused meanwhile")
                                .arg(name));
    return nullptr;
}

} // namespace

QByteArray TUserMarker::secret()
{
    return secret(TLocalEndpoint::directory(), ::getuid());
}

QByteArray TUserMarker::secret(const QString &folder, uid_t uid)
{
    // Only a folder of the user's that nobody else may write into vouches
    // for the file in it.
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 022) != 0)
        return {};
    const int fd = ::open(QFile::encodeName(secretPath(folder)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray bytes(SecretBytes, '\0');
    qint64 got = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0 &&
        st.st_size == SecretBytes) {
        while (got < SecretBytes) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(SecretBytes - got));
            if (n > 0)
                got += n;
            else if (n == 0 || errno != EINTR)
                break;
        }
    }
    ::close(fd);
    return got == SecretBytes ? bytes : QByteArray();
}

QByteArray TUserMarker::ensureSecret()
{
    QByteArray known = secret();
    if (!known.isEmpty() || !TLocalEndpoint::ensureDirectory())
        return known;
    const QString path = secretPath(TLocalEndpoint::directory());
    // Written whole under a name of its own, then put in place in one step:
    // a role starting meanwhile reads a whole number or none.
    const QByteArray draft =
        QFile::encodeName(path + QStringLiteral(".%1-%2").arg(::getpid()).arg(TSecureRandom::word32(), 0, 16));
    const int fd = ::open(draft.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    char bytes[SecretBytes];
    TSecureRandom::fill(bytes, sizeof bytes);
    const bool written = ::write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes);
    ::close(fd);
    if (written) {
        // A role that made one first keeps its own: the keys of its blocks
        // come from it. Only a file that cannot be read is replaced.
        const QByteArray target = QFile::encodeName(path);
        if (::link(draft.constData(), target.constData()) != 0 && secret().isEmpty())
            ::rename(draft.constData(), target.constData());
    }
    ::unlink(draft.constData());
    return secret();
}

int TUserMarker::systemKey(const QString &name, int slot, const QByteArray &secret, uid_t uid)
{
    // FNV-1a: the same number in every process, whatever Qt's hash seed is.
    quint32 hash = 2166136261u;
    const auto mix = [&hash](const char *data, int size) {
        for (int i = 0; i < size; ++i) {
            hash ^= quint8(data[i]);
            hash *= 16777619u;
        }
    };
    const QByteArray text = name.toUtf8();
    const quint32 user = quint32(uid);
    const char number = char(slot);
    mix(secret.constData(), secret.size());
    mix(reinterpret_cast<const char *>(&user), sizeof user);
    mix(text.constData(), text.size() + 1);
    mix(&number, 1);
    return int((KeyTag << 24) | ((hash ^ (hash >> 24)) & 0xFFFFFFu));
}

bool TUserMarker::exists(const QString &name)
{
    const Keys keys = keysOf(name);
    for (const int key : keys.slot) {
        Block block;
        if (findBlock(key, block) && block.ours)
            return true;
    }
    return false;
}

bool TUserMarker::isAlive(const QString &name, int ms, int pollMs, const std::function<bool()> &stopRequested)
{
    struct Watch
    {
        int id;
        const char *block;
        qint64 first;
        bool open;
    };
    std::vector<Watch> watches;
    struct Detach
    {
        std::vector<Watch> &watches;
        ~Detach()
        {
            for (const Watch &watch : watches)
                detachLast(watch.id, watch.block);
        }
    } detach{watches};
    const Keys keys = keysOf(name);
    for (const int key : keys.slot) {
        Block block;
        if (!findBlock(key, block) || !block.ours || block.size < TAppInstanceThread::BlockSize)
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

bool TUserMarker::clearStale(const QString &name, int waitMs, int pollMs)
{
    // A block that someone still attaches (an agent panel testing the marker
    // of a killed service) is left to the last one to let go: removing its
    // key at once would leave that one watching memory nobody can find.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        bool standing = false;
        const Keys keys = keysOf(name);
        for (const int key : keys.slot) {
            Block block;
            if (!findBlock(key, block) || !block.ours)
                continue;
            if (block.attached == 0)
                ::shmctl(block.id, IPC_RMID, nullptr);
            else
                standing = true;
        }
        if (!standing)
            return true;
        if (waited.elapsed() > waitMs)
            return false;
        QThread::msleep(pollMs);
    }
}

bool TUserMarker::hold(const QString &name, qint32 value, int intervalMs, int pollMs,
                       const std::function<bool()> &stopRequested)
{
    ensureSecret();
    if (exists(name))
        return false;
    int id = -1;
    char *block = makeBlock(name, id);
    if (!block)
        return false;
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
    detachLast(id, block);
    return true;
}
