#pragma once
// The process's open-descriptor limit, as the service meets it: the soft
// limit is raised to the hard one at start, and work that would open more
// descriptors (an accepted connection, a thread: each thread's event
// dispatcher holds one) first checks that enough stay free. Running out
// inside Qt or GLib aborts the process; refusing one connection does not.

#include <QThread>
#include <QtGlobal>

class TDescriptorLimit
{
public:
    // Descriptors always left free for the rest of the process (settings
    // file, local sockets, worker launches, the listener itself).
    static constexpr int ReserveDescriptors = 64;

    TDescriptorLimit() = delete;

    // Raises the soft RLIMIT_NOFILE to the hard limit. False when it cannot.
    static bool raiseSoftLimit();
    // The current soft limit (a large number when unlimited).
    static qint64 softLimit();
    // Descriptors open now (-1 when they cannot be counted, which happens
    // when none is left to list them).
    static int openDescriptors();
    // Counting reads a directory of every open descriptor, which costs
    // something once there are hundreds; while far from the limit, a count
    // at most this old plus every descriptor asked for since stands in.
    static constexpr int RecountMs = 100;

    // True when `count` more descriptors can be opened with
    // ReserveDescriptors still free afterwards.
    static bool haveRoomFor(int count);
    // Starts thread when a descriptor is left for its event dispatcher.
    // True when it runs (or already ran to its end); false when it was not
    // started or the system could not make it.
    static bool startThread(QThread &thread, QThread::Priority priority = QThread::InheritPriority);
};
