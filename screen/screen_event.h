#pragma once
// The input thread of one control session, platform-neutral part: the input
// channel appends the Viewer's input records to fInputData; the thread takes
// them 20 bytes at a time, handles the two settings records (pixel depth,
// codec) itself and passes mouse, keyboard and wheel records to
// processInput, which an injector subclass overrides. It also empties the
// control session's receive queues. Created through createScreenEvent only;
// the kind-4 channel and the control session share it.

#include "common/my_message.h"
#include "common/version_class.h"
#include "screen/input_event.h"
#include "screen/msg_manager.h"

#include <QByteArray>
#include <QRecursiveMutex>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>

class TScreenCapture;

class TScreenEvent : public QThread
{
public:
    // Longest wait for new input in one pass.
    static constexpr int InputWaitMs = 300;
    // Input bytes waiting for the thread; past this the channel waits.
    static constexpr int MaxPendingInput = 1 << 20;

    TScreenEvent(TVersion &version, std::shared_ptr<TScreenCapture> capture, TMsgManager<TMyMessage> &dataQueue,
                 TMsgManager<TMyMessage> &msgQueue);
    // Stops and joins the thread first. A subclass calls stopAndWait() in
    // its own destructor, so that no virtual call reaches a part already gone.
    ~TScreenEvent() override;

    // The input channel's side: appends one packet, padded with zeros to
    // whole records, and wakes the thread. False (nothing appended) when the
    // bytes would pass MaxPendingInput; the caller waits and tries again.
    bool appendInput(const QByteArray &bytes);
    int pendingInput();

    // Asks the thread to stop, wakes it and joins it; safe to repeat and to
    // call from several threads (never from the thread itself).
    void stopAndWait();

protected:
    void run() override;

    // Run first and last on this thread; unInitContext also after a failed
    // initContext. The base does nothing.
    virtual bool initContext() { return true; }
    virtual bool unInitContext() { return true; }
    // Mouse (1), keys (2, 13) and wheel (6). The base does nothing.
    virtual void processInput(TMyInputEvent &event) { (void)event; }

    // Wakes the capture loop at once (after a mouse record).
    void releaseCaptureSignal();
    TScreenCapture &screenCapture() { return *fScreenCapture; }

    QByteArray fInputData;
    QRecursiveMutex fInputLocker;
    QSemaphore fInputSignal{0};
    TVersion fVersion;
    std::atomic<bool> fVpxAllowed{false};
    TMsgManager<TMyMessage> *fDataQueue;
    TMsgManager<TMyMessage> *fMsgQueue;
    std::shared_ptr<TScreenCapture> fScreenCapture;

private:
    void handleRecords(const QByteArray &records);
    void drainQueues();
};

// The one way the input channel makes its input thread; the injector of the
// platform is plugged in here.
std::shared_ptr<TScreenEvent> createScreenEvent(TVersion &version, std::shared_ptr<TScreenCapture> capture,
                                                TMsgManager<TMyMessage> &dataQueue,
                                                TMsgManager<TMyMessage> &msgQueue);
