#pragma once
// Shared between the reading and the writing thread of one connection: the
// read lock keeps a whole frame or packet read together, the write lock keeps
// a group of writes together, and the frame credit paces frames against the
// peer's acknowledgements.

#include <QRecursiveMutex>
#include <QSemaphore>

class TIOSynchronizer
{
public:
    static constexpr int InitialFrameCredit = 2;

    TIOSynchronizer() : fFrameCredit(InitialFrameCredit) {}
    TIOSynchronizer(const TIOSynchronizer &) = delete;
    TIOSynchronizer &operator=(const TIOSynchronizer &) = delete;

    QRecursiveMutex fReadLocker;
    QRecursiveMutex fWriteLocker;
    QSemaphore fFrameCredit;
};
