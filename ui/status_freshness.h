#pragma once
// When a window that polls a settings server stops believing the last status
// it got: the agent panel and the settings window's dashboard share this rule,
// so that both say the same thing once the server has gone quiet. Owned by
// the window; used on its GUI thread only.

#include "host/records/host_session_manager.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class TStatusFreshness
{
public:
    // A status older than this is no longer shown as the current one.
    static constexpr int StaleStatusMs = 10000;

    // aOnStale runs (in aContext's thread, while aContext lives) the moment
    // a status turns stale, for a window that says so without waiting for
    // its next poll.
    void onStale(QObject *aContext, std::function<void()> aOnStale)
    {
        fStaleTimer.setSingleShot(true);
        fStaleTimer.setInterval(StaleStatusMs);
        QObject::connect(&fStaleTimer, &QTimer::timeout, aContext, std::move(aOnStale));
    }
    // A status reply has just come in.
    void received()
    {
        fLastStatus.start();
        fStaleTimer.start(StaleStatusMs);
    }
    // A status came once, and none for StaleStatusMs since.
    bool isStale() const { return fLastStatus.isValid() && fLastStatus.elapsed() >= StaleStatusMs; }

    // Turns aStatus into what a window shows in place of a stale one: no
    // ID-server connection to speak of ("Connection not available").
    static void markUnavailable(THostSessionManager &aStatus)
    {
        aStatus.fFakeRelix = true;
        aStatus.fConnected = false;
        aStatus.fConnecting = false;
    }

private:
    // Monotonic time of the last status reply; invalid before the first.
    QElapsedTimer fLastStatus;
    QTimer fStaleTimer;
};
