#include "common/opt_base.h"

#include "common/report.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRecursiveMutex>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const TempSuffix = ".tmp";
const char *const AsideInfix = ".bad-";
// Pause between two tries of a lock another process holds.
constexpr int LockPollMs = 5;

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

QString folderOf(const QString &fileName)
{
    return QFileInfo(fileName).absolutePath();
}

// "what \"path\": reason" for the failure errno describes, so that a user
// sees which file and what the system said.
QString systemFailure(const char *what, const QString &path, int error)
{
    return QStringLiteral("%1 \"%2\": %3").arg(QLatin1String(what), path, qt_error_string(error));
}

// Creates the folder (and missing parents) and makes it private to the user.
// A folder shared by design (sticky, like /tmp) or owned by someone else is
// left as it is. mkdir's own reason survives in why, which QDir::mkpath
// would lose.
bool ensureFolder(const QString &folder, QString *why = nullptr)
{
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    QString done;
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        done += QLatin1Char('/') + part;
        const QByteArray path = nativePath(done);
        // As QDir::mkpath would: the umask decides, the last folder is made
        // private below.
        if (::mkdir(path.constData(), 0777) == 0 || errno == EEXIST)
            continue;
        const int error = errno;
        struct stat st;
        if (::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue; // a folder we may not create but may enter, like /home
        if (why)
            *why = systemFailure("cannot create the folder", done, error);
        return false;
    }
    struct stat st;
    const QByteArray path = nativePath(clean);
    const bool present = ::stat(path.constData(), &st) == 0;
    if (!present || !S_ISDIR(st.st_mode)) {
        if (why)
            *why = systemFailure("cannot use the folder", clean, present ? ENOTDIR : errno);
        return false;
    }
    if (st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX) && (st.st_mode & 07777) != 0700)
        ::chmod(path.constData(), 0700);
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

void syncFolder(const QString &folder)
{
    const int fd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// The folder locks this process holds. One recursive mutex lets the holding
// thread take the lock again (a save inside an update) and keeps other
// threads out, since flock would not tell two threads of one process apart
// once they share the descriptor.
struct TFolderLockTable
{
    QRecursiveMutex mutex;
    struct Entry
    {
        int fd = -1;
        int depth = 0;
    };
    std::map<QString, Entry> held;
};

TFolderLockTable &lockTable()
{
    static TFolderLockTable table;
    return table;
}

bool flockWithin(int fd, int waitMs)
{
    QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || deadline.hasExpired())
            return false;
        QThread::msleep(LockPollMs);
    }
}

} // namespace

// ---------------------------------------------------------------------------

TOptFileLock::TOptFileLock(const QString &fileName, int waitMs) : fFolder(folderOf(fileName))
{
    if (fileName.isEmpty()) {
        fError = QStringLiteral("no settings file name");
        return;
    }
    if (!ensureFolder(fFolder, &fError))
        return;
    TFolderLockTable &table = lockTable();
    const QString busy = QStringLiteral("another process held the settings folder \"%1\" locked too long").arg(fFolder);
    if (!table.mutex.tryLock(waitMs)) {
        fError = busy;
        return;
    }
    TFolderLockTable::Entry &entry = table.held[fFolder];
    if (entry.depth == 0) {
        const int fd = ::open(nativePath(fFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fError = systemFailure("cannot open the folder", fFolder, errno);
        else if (!flockWithin(fd, waitMs))
            fError = errno == EWOULDBLOCK ? busy : systemFailure("cannot lock the folder", fFolder, errno);
        if (!fError.isEmpty()) {
            if (fd >= 0)
                ::close(fd);
            table.held.erase(fFolder);
            table.mutex.unlock();
            return;
        }
        entry.fd = fd;
    }
    ++entry.depth;
    fLocked = true;
}

TOptFileLock::~TOptFileLock()
{
    if (!fLocked)
        return;
    TFolderLockTable &table = lockTable();
    auto it = table.held.find(fFolder);
    if (it != table.held.end() && --it->second.depth == 0) {
        ::flock(it->second.fd, LOCK_UN);
        ::close(it->second.fd);
        table.held.erase(it);
    }
    table.mutex.unlock();
}

// ---------------------------------------------------------------------------

TOptBase::TOptBase(const QString &fileName)
    : fFileName(fileName.isEmpty() ? fDefaultFileName : fileName)
{
}

TOptBase::~TOptBase() = default;

QString TOptBase::fileName() const
{
    QMutexLocker locker(fMutex);
    return fFileName;
}

void TOptBase::setFileName(const QString &fileName)
{
    QMutexLocker locker(fMutex);
    fFileName = fileName;
}

bool TOptBase::load()
{
    loadFile();
    return true;
}

TOptBase::TLoadResult TOptBase::loadFile()
{
    QMutexLocker locker(fMutex);
    fLastError.clear();
    if (fFileName.isEmpty()) {
        resetDefault();
        return TLoadResult::Missing;
    }
    const int fd = ::open(nativePath(fFileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        resetDefault();
        // Nothing stands at that path (ENOTDIR: a file holds the folder's
        // place), so there is nothing to keep: a first start, whose save
        // then says why it cannot write.
        if (error == ENOENT || error == ENOTDIR)
            return TLoadResult::Missing;
        fLastError = systemFailure("cannot read", fFileName, error);
        return TLoadResult::Unreadable;
    }
    QByteArray bytes;
    QString why;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        why = systemFailure("cannot read", fFileName, errno);
    else if (!S_ISREG(st.st_mode))
        why = QStringLiteral("\"%1\" is not a regular file").arg(fFileName);
    else if (st.st_size > MaxFileSize)
        why = QStringLiteral("\"%1\" is larger than %2 bytes").arg(fFileName).arg(MaxFileSize);
    else {
        // Read to the end, but never past the bound, whatever the size said.
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = systemFailure("cannot read", fFileName, errno);
                break;
            }
            if (bytes.size() + n > MaxFileSize) {
                why = QStringLiteral("\"%1\" is larger than %2 bytes").arg(fFileName).arg(MaxFileSize);
                break;
            }
            if (n == 0)
                break;
            bytes.append(chunk, static_cast<int>(n));
        }
    }
    ::close(fd);

    // A character XML cannot carry reads as U+FFFD here rather than making
    // the file unparsable: such a file read before, and moving it aside
    // would lose every setting for one stray character.
    if (why.isEmpty() && !unSerializeText(bytes, TNonXmlChars::Replace))
        why = QStringLiteral("\"%1\" is not a readable settings record").arg(fFileName);
    if (!why.isEmpty()) {
        fLastError = why;
        resetDefault();
        return TLoadResult::Unreadable;
    }
    return TLoadResult::Loaded;
}

bool TOptBase::save(bool force)
{
    QMutexLocker locker(fMutex);
    if (!fDeferredSave || force)
        return internalSave();
    fSavePending = true;
    return true;
}

bool TOptBase::internalSave()
{
    QMutexLocker locker(fMutex);
    fSavePending = false;
    fLastError.clear();
    if (fFileName.isEmpty())
        return failedWith(QStringLiteral("no settings file is named"));
    const QString finalName = QFileInfo(fFileName).absoluteFilePath();
    const QString folder = folderOf(finalName);
    QString why;
    if (!ensureFolder(folder, &why))
        return failedWith(why);
    TOptFileLock lock(finalName);
    if (!lock.isLocked())
        return failedWith(lock.error());

    // A temporary file left by a save that was cut short is never read; it
    // is simply replaced.
    const QString tempName = finalName + QLatin1String(TempSuffix);
    const QByteArray tempPath = nativePath(tempName);
    if (::unlink(tempPath.constData()) != 0 && errno != ENOENT)
        return failed(QStringLiteral("cannot replace"), tempName);

    QByteArray bytes;
    if (!serialize(bytes))
        return failedWith(QStringLiteral("the settings could not be written as XML"));

    const int fd = ::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return failed(QStringLiteral("cannot create"), tempName);
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (!ok)
        failed(QStringLiteral("cannot write"), tempName);
    if (::close(fd) != 0 && ok) {
        ok = false;
        failed(QStringLiteral("cannot write"), tempName);
    }
    // rename(2) replaces the old file in one step: there is no moment without
    // a whole settings file under the final name.
    if (ok && ::rename(tempPath.constData(), nativePath(finalName).constData()) != 0) {
        ok = false;
        failed(QStringLiteral("cannot replace"), finalName);
    }
    if (!ok) {
        ::unlink(tempPath.constData());
        return false;
    }
    syncFolder(folder);
    return true;
}

bool TOptBase::update(const std::function<void()> &change, TLoadResult *found)
{
    QMutexLocker locker(fMutex);
    fLastError.clear();
    if (fFileName.isEmpty())
        return failedWith(QStringLiteral("no settings file is named"));
    TOptFileLock lock(fFileName);
    if (!lock.isLocked())
        return failedWith(lock.error());
    const TLoadResult result = loadFile();
    if (found)
        *found = result;
    if (result == TLoadResult::Unreadable)
        return failedWith(QStringLiteral("the settings file \"%1\" cannot be read; it is kept as it is").arg(fFileName));
    change();
    return internalSave();
}

QString TOptBase::lastError() const
{
    QMutexLocker locker(fMutex);
    return fLastError;
}

bool TOptBase::failed(const QString &aWhat, const QString &aPath)
{
    const int error = errno;
    return failedWith(QStringLiteral("%1 \"%2\": %3").arg(aWhat, aPath, qt_error_string(error)));
}

bool TOptBase::failedWith(const QString &aReason)
{
    fLastError = aReason;
    return false;
}

bool TOptBase::moveAside(const QString &fileName, QString *movedTo)
{
    if (fileName.isEmpty())
        return false;
    const QString source = QFileInfo(fileName).absoluteFilePath();
    TOptFileLock lock(source);
    if (!lock.isLocked())
        return false;
    struct stat st;
    if (::lstat(nativePath(source).constData(), &st) != 0)
        return false;

    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = source + QLatin1String(AsideInfix) + stamp;
    for (int n = 1; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = source + QLatin1String(AsideInfix) + stamp + QLatin1Char('-') + QString::number(n);

    if (::rename(nativePath(source).constData(), nativePath(target).constData()) != 0) {
        kolvo::reportToUser(
            QStringLiteral("the settings file \"%1\" cannot be read and could not be moved aside").arg(source));
        return false;
    }
    syncFolder(folderOf(source));
    kolvo::reportToUser(
        QStringLiteral("the settings file \"%1\" cannot be read; it was moved to \"%2\"").arg(source, target));
    if (movedTo)
        *movedTo = target;
    return true;
}
