#pragma once
// A pair of message queues for one screen session: "send" holds records this
// process will write onto a channel, "receive" those that arrived from one.
// Each queue has its own lock, so a producer on one side never waits for a
// consumer on the other. A queued record belongs to the queue; whoever takes
// it out owns it.

#include "screen/screen_log.h"

#include <QMutexLocker>
#include <QRecursiveMutex>

#include <list>
#include <memory>

template <typename TMessage>
class TMsgManager
{
public:
    // A peer that floods a queue faster than its reader empties it loses the
    // surplus rather than the process's memory.
    static constexpr size_t MaxQueuedMessages = 64;

    TMsgManager() = default;
    TMsgManager(const TMsgManager &) = delete;
    TMsgManager &operator=(const TMsgManager &) = delete;
    virtual ~TMsgManager() { clearMsgQueues(); }

    // Takes ownership; false (and the record deleted) when the queue is full.
    bool sendMessageAdd(TMessage *msg) { return add(fSendLocker, fSendList, msg, "send"); }
    TMessage *sendMessageGet() { return take(fSendLocker, fSendList); }
    bool receiveMessageAdd(TMessage *msg)
    {
        return add(fReceiveLocker, fReceiveList, msg, "receive");
    }
    TMessage *receiveMessageGet() { return take(fReceiveLocker, fReceiveList); }

    size_t sendCount()
    {
        QMutexLocker locker(&fSendLocker);
        return fSendList.size();
    }
    size_t receiveCount()
    {
        QMutexLocker locker(&fReceiveLocker);
        return fReceiveList.size();
    }

    void clearMsgQueues()
    {
        clear(fSendLocker, fSendList);
        clear(fReceiveLocker, fReceiveList);
    }

private:
    static bool add(QRecursiveMutex &lock, std::list<TMessage *> &list, TMessage *msg,
                    const char *which)
    {
        if (!msg)
            return false;
        std::unique_ptr<TMessage> owned(msg);
        QMutexLocker locker(&lock);
        if (list.size() >= MaxQueuedMessages) {
            qCDebug(lcScreen) << "message dropped: the" << which << "queue is full";
            return false;
        }
        list.push_back(owned.release());
        return true;
    }

    static TMessage *take(QRecursiveMutex &lock, std::list<TMessage *> &list)
    {
        QMutexLocker locker(&lock);
        if (list.empty())
            return nullptr;
        TMessage *msg = list.front();
        list.pop_front();
        return msg;
    }

    static void clear(QRecursiveMutex &lock, std::list<TMessage *> &list)
    {
        QMutexLocker locker(&lock);
        for (TMessage *msg : list)
            delete msg;
        list.clear();
    }

    QRecursiveMutex fReceiveLocker;
    QRecursiveMutex fSendLocker;
    std::list<TMessage *> fReceiveList;
    std::list<TMessage *> fSendList;
};
