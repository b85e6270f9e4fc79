#include "common/descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <limits>

bool TDescriptorLimit::raiseSoftLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

qint64 TDescriptorLimit::softLimit()
{
    rlimit limit{};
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
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    // The listing's own descriptor is not open afterwards.
    return count - 1;
}

bool TDescriptorLimit::haveRoomFor(int count)
{
    const int open = openDescriptors();
    if (open < 0)
        return false;
    return qint64(open) + count + ReserveDescriptors <= softLimit();
}

bool TDescriptorLimit::startThread(QThread &thread, QThread::Priority priority)
{
    if (!haveRoomFor(1))
        return false;
    thread.start(priority);
    return thread.isRunning() || thread.isFinished();
}
