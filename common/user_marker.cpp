#include "common/user_marker.h"

#include "common/app_instance_thread.h"
#include "common/beat_blocks.h"
#include "common/local_endpoint.h"
#include "common/report.h"
#include "common/secure_random.h"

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

namespace blocks = kolvo::beatblocks;

// The top byte of every key, so that a clean-up can tell these blocks from
// the global marker's ('K') and Qt's ('Q').
constexpr quint32 KeyTag = 'k';
// Only blocks this user made and owns count: another's under one of the keys
// stands there by chance or to keep the user's roles from starting.
constexpr bool OursOnly = true;
// How often a block made for the marker may vanish before it is attached
// (someone testing the name removed it as a stale one) before hold gives up.
constexpr int MakeRounds = 3;

QString secretPath(const QString &folder)
{
    return folder + QLatin1Char('/') + QLatin1String(TUserMarker::SecretFileName);
}

// A user's blocks' keys are all derived from its runtime folder's number:
// every role of the user computes the same ones.
std::vector<int> keysOf(const QString &name)
{
    const QByteArray secret = TUserMarker::secret();
    std::vector<int> keys;
    for (int slot = 0; slot < TUserMarker::Slots; ++slot)
        keys.push_back(TUserMarker::systemKey(name, slot, secret, ::geteuid()));
    return keys;
}

// Makes a block in the first slot that nobody holds and attaches it; null
// when there is none, which is said on stderr.
char *makeBlock(const QString &name, int &id)
{
    int refusal = 0;
    for (int round = 0; round < MakeRounds; ++round) {
        for (const int key : keysOf(name)) {
            id = ::shmget(key_t(key), TAppInstanceThread::BlockSize,
                          IPC_CREAT | IPC_EXCL | TUserMarker::BlockMode);
            if (id >= 0)
                break;
            if (errno != EEXIST) {
                refusal = errno;
                continue;
            }
            // Made by a start of this user's at the same moment: that one
            // holds the marker. Taken by another user's: the next slot.
            blocks::Block taken;
            if (blocks::find(key, taken) && taken.ours)
                return nullptr;
        }
        if (id < 0)
            break;
        void *at = ::shmat(id, nullptr, 0);
        if (at != reinterpret_cast<void *>(-1))
            return static_cast<char *>(at);
        // Never left behind unattached, in case it still stands.
        blocks::remove(id);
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
    quint32 hash = blocks::HashBasis;
    const auto mix = [&hash](const char *data, int size) { hash = blocks::hash(data, size, hash); };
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
    return blocks::anyStands(keysOf(name), OursOnly);
}

bool TUserMarker::isAlive(const QString &name, int ms, int pollMs, const std::function<bool()> &stopRequested)
{
    return blocks::anyBeats(keysOf(name), OursOnly, ms, pollMs, stopRequested);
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
        for (const int key : keysOf(name)) {
            blocks::Block block;
            if (!blocks::find(key, block) || !block.ours)
                continue;
            if (block.attached == 0)
                blocks::remove(block.id);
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
    blocks::beatUntilStop(block, value, intervalMs, pollMs, stopRequested);
    blocks::detachLast(id, block);
    return true;
}
