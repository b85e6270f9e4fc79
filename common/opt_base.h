#pragma once
// An XML record bound to a file. Saving replaces the file atomically (a
// temporary sibling, fsync, rename over the old file), so a crash or kill at
// any moment leaves either the old file or the new one, whole. The file is
// readable by its owner only (0600, folder 0700), and a lock on the folder
// serialises load-modify-save between processes (see update()).

#include "common/my_xml_base.h"

#include <QString>

#include <functional>

class TOptBase : public TMyXmlBase
{
public:
    // What loadFile found under the file name.
    enum class TLoadResult {
        Loaded,     // read and parsed
        Missing,    // no file: a first start
        Unreadable, // present but unreadable, too large or unparsable
    };

    // Larger files are refused before anything is read into memory.
    static constexpr qint64 MaxFileSize = 8 * 1024 * 1024;
    // How long a save or an update waits for another process's lock.
    static constexpr int LockWaitMs = 10000;

    explicit TOptBase(const QString &fileName);
    ~TOptBase() override;

    // Reads the file; a missing or unusable file gives every field its
    // default. Always true: use loadFile to tell the cases apart.
    bool load();
    TLoadResult loadFile();

    // Writes at once when deferred saving is off or force is set; otherwise
    // only marks a save as pending.
    bool save(bool force);
    bool internalSave();

    // Under the folder lock: loads the file, applies change to this record
    // and saves it, so that two processes changing different fields never
    // lose each other's change. False, with the file untouched, when the
    // file is present but unreadable (it must be moved aside first), when
    // the lock is not had in time, or when the save fails.
    bool update(const std::function<void()> &change, TLoadResult *found = nullptr);

    // Moves an unreadable settings file aside (same folder, ".bad-" and the
    // time appended) and says so on standard error; the new path goes to
    // movedTo. False when there is nothing to move or the rename fails.
    static bool moveAside(const QString &fileName, QString *movedTo = nullptr);

    // The options files of the roles live here when constructed with an
    // empty name; empty until a role sets it at start.
    static inline QString fDefaultFileName;

    // Why the last loadFile, save or update of this record failed, in the
    // system's words and naming the path concerned; empty after a success.
    QString lastError() const;

    QString fileName() const;
    // Rebinds a record that was constructed before the role knew its folder.
    void setFileName(const QString &fileName);

    QString fFileName;
    bool fDeferredSave = true;
    bool fSavePending = false;

private:
    // Records the failure of an operation on aPath with the current errno
    // and returns false, so that a failing step reads "return failed(...)".
    bool failed(const QString &aWhat, const QString &aPath);
    bool failedWith(const QString &aReason);

    QString fLastError;
};

// Exclusive cross-process lock on the folder of an options file (flock on
// the folder itself, so no lock file stands next to the settings). Within a
// process it is recursive for the thread that holds it and excludes other
// threads, so a save inside update() does not wait for its own caller.
class TOptFileLock
{
public:
    explicit TOptFileLock(const QString &fileName, int waitMs = TOptBase::LockWaitMs);
    ~TOptFileLock();
    TOptFileLock(const TOptFileLock &) = delete;
    TOptFileLock &operator=(const TOptFileLock &) = delete;

    bool isLocked() const { return fLocked; }
    // Why the lock was not had (path and reason); empty when it was.
    QString error() const { return fError; }

private:
    QString fFolder;
    QString fError;
    bool fLocked = false;
};
