/*
 * Reads and raises the process's RLIMIT_NOFILE and counts open descriptors by listing
 * /proc/self/fd. haveRoomFor keeps one estimate shared by all threads under a mutex: the last real
 * count plus every descriptor granted since. That estimate is used only while it is fresh and well
 * under the limit; otherwise the directory is listed again. startThread asks for one descriptor
 * before starting a thread.
 */
#include "common/descriptor_limit.h"

#include "common/tick_count.h"

#include <QMutex>

#include <dirent.h>
#include <sys/resource.h>

#include <limits>

bool TDescriptorLimit::raiseSoftLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // Already at the hard limit: nothing to change, and this counts as success.
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

qint64 TDescriptorLimit::softLimit()
{
    rlimit limit{};
    // An unlimited soft limit, or one past int's range, is reported as int's maximum so that
    // callers always compare against a finite number.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > rlim_t(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return qint64(limit.rlim_cur);
}

int TDescriptorLimit::openDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        // Skips the "." and ".." entries of the listing.
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    // The listing's own descriptor is not open afterwards.
    return count - 1;
}

namespace {
QMutex countLock;
qint64 countedAtTick = 0;
// -1 until the first count, which forces the first call to list the directory.
qint64 counted = -1;
qint64 askedSince = 0;
} // namespace

bool TDescriptorLimit::haveRoomFor(int count)
{
    QMutexLocker lock(&countLock);
    const qint64 limit = softLimit();
    const qint64 now = TTickCount::getTickCount();
    // The estimate only grows between counts (closed descriptors are not
    // subtracted), and is trusted only with twice the reserve to spare.
    if (counted >= 0 && now - countedAtTick < RecountMs &&
        counted + askedSince + count + 2 * ReserveDescriptors <= limit) {
        askedSince += count;
        return true;
    }
    // Example with limit 1024 and 900 descriptors counted: asking for 1 fails the fast check
    // (900+0+1+128 = 1029 > 1024), so the directory is counted again. If 900 are still open,
    // 900+1+64 = 965 fits and the call succeeds.
    const int open = openDescriptors();
    if (open < 0)
        return false;
    counted = open;
    countedAtTick = now;
    askedSince = 0;
    // Refused: the fresh count is kept with nothing granted on top of it.
    if (qint64(open) + count + ReserveDescriptors > limit)
        return false;
    askedSince = count;
    return true;
}

bool TDescriptorLimit::startThread(QThread &thread, QThread::Priority priority)
{
    if (!haveRoomFor(1))
        return false;
    thread.start(priority);
    // isFinished covers a thread that already ran to its end before this check.
    return thread.isRunning() || thread.isFinished();
}
