#pragma once
// The peer addresses the service vouches for at its listener: those that hold
// a channel of a live session now, and those that logged on or held such a
// channel within the last hour. The listener lets them in past a full table,
// so that a logged-on Viewer's new channels never wait for slots held by
// connections before any password. Fed by the connection threads (logons,
// proved channels), read by the listener's accept; one process-wide instance
// (THostModule::vouchedPeers), guarded by its own lock, which never calls out.

#include <QHash>
#include <QMutex>
#include <QString>
#include <QtGlobal>

class TVouchedPeers
{
public:
    static constexpr qint64 RememberMs = 3600000;
    // Addresses kept at most; past it the one seen the longest ago without
    // an open channel goes (open channels are bounded by the listener).
    static constexpr int MaxAddresses = 1024;

    // A logon with the right password from aAddress ended in a session.
    void loggedOn(const QString &aAddress, qint64 aNow);
    // A channel of a live session from aAddress opened, and ended.
    void channelOpened(const QString &aAddress, qint64 aNow);
    void channelClosed(const QString &aAddress, qint64 aNow);

    bool vouchedFor(const QString &aAddress, qint64 aNow) const;
    int size() const;

private:
    struct TSeen
    {
        int open = 0;
        qint64 last = 0;
    };
    // Callers hold fLocker.
    TSeen *seenLocked(const QString &aAddress, qint64 aNow);

    mutable QMutex fLocker;
    QHash<QString, TSeen> fSeen;
};
