#pragma once
// The worker's record of one screen session and its table. The service's
// screen channel (kind 3) and input channel (kind 4) name the same control
// session by id; each channel, the table and the input thread hold it by
// shared pointer, so a record stays valid for whoever still reads it. The
// table's lock covers the look-up and every change of which capture and
// input thread a session runs (lock order: table, then session).

#include "common/my_message.h"
#include "common/version_class.h"
#include "screen/msg_manager.h"

#include <QByteArray>
#include <QRecursiveMutex>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

class TScreenCapture;
class TScreenEvent;

class TControlSession
{
public:
    explicit TControlSession(int32_t id) : fId(id) {}
    // Stops the input thread before the queues it reads go.
    ~TControlSession();
    TControlSession(const TControlSession &) = delete;
    TControlSession &operator=(const TControlSession &) = delete;

    const int32_t fId;
    // Set when the screen channel of this session ends; the input channel
    // then leaves at its next word.
    std::atomic<bool> fClosing{false};
    // The Viewer's version; written by the screen channel under fLocker.
    TVersion fVersion;
    // Which capture and input thread run now; read and changed under fLocker.
    std::shared_ptr<TScreenCapture> fScreenCapture;
    std::shared_ptr<TScreenEvent> fScreenEvent;
    TMsgManager<TMyMessage> fDataQueue;
    TMsgManager<TMyMessage> fMsgQueue;
    QRecursiveMutex fLocker;
};

class TControlSessionManager
{
public:
    TControlSessionManager() = default;
    virtual ~TControlSessionManager();
    TControlSessionManager(const TControlSessionManager &) = delete;
    TControlSessionManager &operator=(const TControlSessionManager &) = delete;

    // The first record with the id, or a new one appended for it.
    std::shared_ptr<TControlSession> createControlSession(int32_t id);
    // The first record with the id; null when there is none.
    std::shared_ptr<TControlSession> getControlSession(int32_t id);
    // Removes the record with the id; false when there is none.
    bool deleteControlSession(int32_t id);
    // Removes every record.
    void clearControlSessions();
    int count();

    // A screen channel takes the session of id over for its capture: the
    // session is found or made; the input thread and the capture it ran
    // before are stopped and joined, in that order; it gets the Viewer's
    // version and the capture, which is started, and is open again.
    std::shared_ptr<TControlSession> attachCapture(int32_t id, const std::shared_ptr<TScreenCapture> &capture,
                                                   const QByteArray &versionBytes);
    // The end of a screen channel: when its capture still runs the session,
    // the session closes, its input thread is stopped and joined, and it
    // leaves the table (true). False when a later channel took over: the
    // successor's session is left alone.
    bool detachCapture(const std::shared_ptr<TControlSession> &session, const TScreenCapture *capture);
    // An input channel's input thread, made for capture: when the session is
    // open, in the table and still runs that capture, the input thread it
    // ran before is stopped and joined and this one installed and started
    // (true); otherwise nothing changes.
    bool attachEvent(const std::shared_ptr<TControlSession> &session, const TScreenCapture *capture,
                     const std::shared_ptr<TScreenEvent> &event);

protected:
    QRecursiveMutex fLocker;
    std::list<std::shared_ptr<TControlSession>> fSessions;
};
