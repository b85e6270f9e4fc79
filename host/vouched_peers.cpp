/*
 * Records for each peer address its count of open channels and when it was last seen, under
 * fLocker, and answers whether the address is still vouched for. loggedOn and channelOpened create
 * an entry when needed; channelClosed and vouchedFor never do.
 */
#include "host/vouched_peers.h"

#include <QMutexLocker>

TVouchedPeers::TSeen *TVouchedPeers::seenLocked(const QString &aAddress, qint64 aNow)
{
    auto it = fSeen.find(aAddress);
    if (it != fSeen.end())
        return &*it;
    // When full, idle entries older than RememberMs are dropped and the idle entry seen longest
    // ago is noted. If still full, that entry goes; if every entry has an open channel, nullptr is
    // returned and the event is not recorded.
    if (fSeen.size() >= MaxAddresses) {
        auto oldest = fSeen.end();
        for (auto at = fSeen.begin(); at != fSeen.end();) {
            if (at->open == 0 && aNow - at->last >= RememberMs) {
                at = fSeen.erase(at);
                continue;
            }
            if (at->open == 0 && (oldest == fSeen.end() || at->last < oldest->last))
                oldest = at;
            ++at;
        }
        if (fSeen.size() >= MaxAddresses) {
            if (oldest == fSeen.end())
                return nullptr;
            fSeen.erase(oldest);
        }
    }
    return &*fSeen.insert(aAddress, TSeen());
}

void TVouchedPeers::loggedOn(const QString &aAddress, qint64 aNow)
{
    QMutexLocker lock(&fLocker);
    if (TSeen *seen = seenLocked(aAddress, aNow))
        seen->last = aNow;
}

void TVouchedPeers::channelOpened(const QString &aAddress, qint64 aNow)
{
    QMutexLocker lock(&fLocker);
    if (TSeen *seen = seenLocked(aAddress, aNow)) {
        ++seen->open;
        seen->last = aNow;
    }
}

void TVouchedPeers::channelClosed(const QString &aAddress, qint64 aNow)
{
    QMutexLocker lock(&fLocker);
    auto it = fSeen.find(aAddress);
    if (it == fSeen.end())
        return;
    it->open = qMax(0, it->open - 1);
    it->last = aNow;
}

bool TVouchedPeers::vouchedFor(const QString &aAddress, qint64 aNow) const
{
    QMutexLocker lock(&fLocker);
    const auto it = fSeen.constFind(aAddress);
    // Example: last 1000 with no open channel is vouched for until now 3600999, not at 3601000.
    return it != fSeen.constEnd() && (it->open > 0 || aNow - it->last < RememberMs);
}

int TVouchedPeers::size() const
{
    QMutexLocker lock(&fLocker);
    return fSeen.size();
}
