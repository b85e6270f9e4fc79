#pragma once
// One screen channel of a logged-on session, run in the Viewer connection's
// own thread after the session-key proof: the opening exchange of screen
// settings records, the worker (through its supervision thread), the two
// relay threads, and the supervision loop that restarts a lost worker and
// takes the worker's new screen settings. Everything it starts is stopped
// and joined before it returns, on every way out.

#include "common/io_synchronizer.h"
#include "host/records/host_session_manager.h"
#include "screen/screen_relay.h"

#include <memory>

class TMySocketBase;
class TSessionProccessControlThread;

// A place for one screen channel: at most MaxPerSession per session and
// MaxPerService in the process (each channel starts a worker with several X
// connections). Released by its destructor.
class TScreenChannelSlot
{
public:
    static constexpr int MaxPerSession = 4;
    static constexpr int MaxPerService = 16;

    explicit TScreenChannelSlot(const QString &aSessionId);
    ~TScreenChannelSlot();
    TScreenChannelSlot(const TScreenChannelSlot &) = delete;
    TScreenChannelSlot &operator=(const TScreenChannelSlot &) = delete;

    bool held() const { return fHeld; }

private:
    QString fSessionId;
    bool fHeld = false;
};

class THostScreenChannel
{
public:
    static constexpr int SupervisionPollMs = 100;
    static constexpr int FirstWorkerWaitMs = 1000;
    static constexpr int RestartWorkerWaitMs = 3000;
    static constexpr int RestartPauseMs = 1000;
    // The worker needs about a second to listen: its screen size is asked
    // again until it answers, within the connect time.
    static constexpr int TermSessionDeadlineMs = 5000;
    static constexpr int TermSessionRetryMs = 100;
    static constexpr int ModeScreen = 1;

    THostScreenChannel(TMySocketBase &aSocket, THostSession &aSession);
    ~THostScreenChannel();
    THostScreenChannel(const THostScreenChannel &) = delete;
    THostScreenChannel &operator=(const THostScreenChannel &) = delete;

    // From after the int32 1 and 0 of the opening to the channel's end.
    void run();

private:
    bool stopping() const;
    void startWorker(int aWaitMs);
    void askScreenSize(TXmlRspConfigMsg &aRecord);
    bool exchangeSettings(TXmlRspConfigMsg &aHostRecord);
    void takeQueuedMessages();
    void cleanUp();

    TMySocketBase &fSocket;
    THostSession &fSession;
    THostSessionMode fMode;
    TIOSynchronizer fSynchronizer;
    TScreenMsgManager fWorkerQueue;
    TScreenMsgManager fViewerQueue;
    std::unique_ptr<TScreenInputThread> fInput;
    std::unique_ptr<TScreenOutputThread> fOutput;
    std::unique_ptr<TSessionProccessControlThread> fWorker;
    QString fWorkerId;
    bool fCleanedUp = false;
};
