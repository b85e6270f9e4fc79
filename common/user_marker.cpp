#include "common/user_marker.h"

#include "common/app_instance_thread.h"
#include "common/beat_blocks.h"
#include "common/local_endpoint.h"
#include "common/report.h"
#include "common/secure_random.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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
constexpr quint32 KeyBits = 0xFFFFFFu;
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

QString guardPath(const QString &name)
{
    return TLocalEndpoint::directory() + QLatin1Char('/') + name + QLatin1String(TUserMarker::GuardSuffix);
}

// Only a folder of the user's that nobody else may write into vouches for
// the files in it.
bool folderIsOwn(const QString &folder, uid_t uid)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 022) == 0;
}

bool fileIsOwn(int fd, uid_t uid)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// A lock of the whole guard file. Open-file-description locks: a test of the
// lock takes nothing (a start at that moment is never refused by a tester),
// closing another descriptor of the file in the holder's process keeps it,
// and the kernel drops it with the holder's last descriptor, at its death.
struct flock wholeFile(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

bool guardLocked(const QString &name)
{
    if (!folderIsOwn(TLocalEndpoint::directory(), ::geteuid()))
        return false;
    const int fd = ::open(QFile::encodeName(guardPath(name)).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe = wholeFile(F_WRLCK);
    const bool locked = fileIsOwn(fd, ::geteuid()) && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 &&
                        probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// A new random number of the user's under a name of its own beside the
// file, written whole; its path, or empty.
QByteArray writeDraft(const QString &path)
{
    const QByteArray draft =
        QFile::encodeName(path + QStringLiteral(".%1-%2").arg(::getpid()).arg(TSecureRandom::word32(), 0, 16));
    const int fd = ::open(draft.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    char bytes[TUserMarker::SecretBytes];
    TSecureRandom::fill(bytes, sizeof bytes);
    const bool written = ::write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes) && ::fsync(fd) == 0;
    OPENSSL_cleanse(bytes, sizeof bytes);
    ::close(fd);
    if (written)
        return draft;
    ::unlink(draft.constData());
    return {};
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

// A new number changes the keys of every marker of the user: only drawn
// while none of them has a block that its holder would then lose.
bool noBlockOfTheUserStands(const QString &name)
{
    for (const QString &marker : {name, TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent),
                                  TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Config)}) {
        if (blocks::anyStands(keysOf(marker), OursOnly))
            return false;
    }
    return true;
}

// Makes a block in the first slot that nobody holds and attaches it; null
// when there is none, which is said on stderr.
char *makeBlock(const QString &name, int &id)
{
    int refusal = 0;
    int redraws = 0;
    for (int round = 0; round < MakeRounds;) {
        id = -1;
        for (const int key : keysOf(name)) {
            id = blocks::make(key, TUserMarker::BlockMode);
            if (id >= 0)
                break;
            if (errno != EEXIST) {
                refusal = errno;
                continue;
            }
            // Made by a role of this user's at the same moment: that one
            // holds the marker. Taken by another user's: the next slot.
            blocks::Block taken;
            if (blocks::find(key, taken) && taken.ours)
                return nullptr;
        }
        if (id < 0) {
            // Every slot taken by others: their keys were seen (or guessed),
            // new ones were not.
            if (refusal == 0 && redraws < TUserMarker::SecretRedraws && noBlockOfTheUserStands(name) &&
                !TUserMarker::redrawSecret().isEmpty()) {
                ++redraws;
                continue;
            }
            break;
        }
        void *at = ::shmat(id, nullptr, 0);
        if (at != reinterpret_cast<void *>(-1))
            return static_cast<char *>(at);
        // Never left behind unattached, in case it still stands.
        blocks::remove(id);
        ++round;
    }
    // The guard still tells this user's roles that the holder lives.
    if (refusal != 0)
        kolvo::reportToUser(QStringLiteral("cannot make the marker %1: %2; running without its block")
                                .arg(name, QString::fromLocal8Bit(std::strerror(refusal))));
    else if (id < 0)
        kolvo::reportToUser(QStringLiteral("every slot of the marker %1 is held by a block of another user, also "
                                           "under %2 new keys; running without its block")
                                .arg(name)
                                .arg(redraws));
    return nullptr;
}

} // namespace

QByteArray TUserMarker::secret()
{
    return secret(TLocalEndpoint::directory(), ::getuid());
}

QByteArray TUserMarker::secret(const QString &folder, uid_t uid)
{
    if (!folderIsOwn(folder, uid))
        return {};
    const int fd = ::open(QFile::encodeName(secretPath(folder)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray bytes(SecretBytes, '\0');
    qint64 got = 0;
    struct stat st {};
    if (fileIsOwn(fd, uid) && ::fstat(fd, &st) == 0 && st.st_size == SecretBytes) {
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
    // Put in place in one step: a role starting meanwhile reads a whole
    // number or none.
    const QByteArray draft = writeDraft(path);
    if (draft.isEmpty())
        return {};
    // A role that made one first keeps its own: the keys of its blocks come
    // from it. Only a file that cannot be read is replaced.
    const QByteArray target = QFile::encodeName(path);
    if (::link(draft.constData(), target.constData()) != 0 && secret().isEmpty())
        ::rename(draft.constData(), target.constData());
    ::unlink(draft.constData());
    return secret();
}

QByteArray TUserMarker::redrawSecret()
{
    if (!TLocalEndpoint::ensureDirectory())
        return {};
    const QString path = secretPath(TLocalEndpoint::directory());
    const QByteArray draft = writeDraft(path);
    if (draft.isEmpty())
        return {};
    if (::rename(draft.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(draft.constData());
        return {};
    }
    return secret();
}

int TUserMarker::systemKey(const QString &name, int slot, const QByteArray &secret, uid_t uid)
{
    // The user, the name (ended, so that no name is the start of another's
    // text) and the slot, under the number: without the number no key can be
    // told from another.
    QByteArray text;
    const quint32 user = quint32(uid);
    text.append(reinterpret_cast<const char *>(&user), sizeof user);
    text.append(name.toUtf8());
    text.append('\0');
    text.append(char(slot));
    static const unsigned char noKey = 0;
    const auto *key = secret.isEmpty() ? &noKey : reinterpret_cast<const unsigned char *>(secret.constData());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    if (!HMAC(EVP_sha256(), key, secret.size(), reinterpret_cast<const unsigned char *>(text.constData()),
              size_t(text.size()), mac, &macSize) ||
        macSize < 3)
        return int((KeyTag << 24) | quint32(slot));
    const quint32 low = (quint32(mac[0]) << 16) | (quint32(mac[1]) << 8) | quint32(mac[2]);
    OPENSSL_cleanse(mac, sizeof mac);
    return int((KeyTag << 24) | (low & KeyBits));
}

bool TUserMarker::exists(const QString &name)
{
    return guardLocked(name) || blocks::anyStands(keysOf(name), OursOnly);
}

bool TUserMarker::isAlive(const QString &name, int ms, int pollMs, const std::function<bool()> &stopRequested)
{
    const std::vector<int> keys = keysOf(name);
    // Without a holder's guard, or beside its block, the beat tells: a holder
    // that is letting go has cleared it, and still holds its guard a moment.
    if (!guardLocked(name) || blocks::anyStands(keys, OursOnly))
        return blocks::anyBeats(keys, OursOnly, ms, pollMs, stopRequested);
    // A holder without a block, unless it is letting go of the guard now.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < qMin(ms, LetGoMs)) {
        if (stopRequested && stopRequested())
            return false;
        QThread::msleep(pollMs);
        if (!guardLocked(name))
            return false;
    }
    return true;
}

bool TUserMarker::blockBeats(const QString &name, int ms, int pollMs, const std::function<bool()> &stopRequested)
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
    if (blocks::anyStands(keysOf(name), OursOnly))
        return false;
    int id = -1;
    char *block = makeBlock(name, id);
    if (!block)
        return false;
    blocks::beatUntilStop(block, value, intervalMs, pollMs, stopRequested);
    blocks::detachLast(id, block);
    return true;
}

bool TUserMarker::Guard::take(const QString &name, int pollMs)
{
    release();
    // A holder that has just let go of its block keeps the guard a moment.
    QElapsedTimer waited;
    waited.start();
    while (guardLocked(name) && waited.elapsed() < LetGoMs)
        QThread::msleep(pollMs);
    if (!TLocalEndpoint::ensureDirectory() || !folderIsOwn(TLocalEndpoint::directory(), ::geteuid()))
        return true;
    const int fd =
        ::open(QFile::encodeName(guardPath(name)).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;
    if (!fileIsOwn(fd, ::geteuid())) {
        ::close(fd);
        return true;
    }
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        ::close(fd);
        return error != EAGAIN && error != EACCES;
    }
    fFd = fd;
    return true;
}

void TUserMarker::Guard::release()
{
    // The file stays: a lock is only ever taken on the one file of a name,
    // never on one that a remover has just unlinked.
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
}
