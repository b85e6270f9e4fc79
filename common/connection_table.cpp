#include "common/connection_table.h"

#include "common/tcp_socket.h"

TConnectionTable::TConnectionTable(int aTotal, int aPerAddress, int aPerNetwork)
    : fTotal(aTotal), fPerAddressCap(aPerAddress), fPerNetworkCap(aPerNetwork)
{
}

void TConnectionTable::setLimits(int aTotal, int aPerAddress, int aPerNetwork)
{
    fTotal = aTotal;
    fPerAddressCap = aPerAddress;
    fPerNetworkCap = aPerNetwork;
}

TConnectionTable::TId TConnectionTable::admit(const QString &aAddress, qint64 aNow, bool aVouched,
                                              const TEstablished &aEstablished, TId *aDisplaced)
{
    *aDisplaced = 0;
    if (fPerAddress.value(aAddress) >= fPerAddressCap)
        return 0;
    const QString network = TTCPSocket::networkText(aAddress);
    if (aVouched) {
        // A logged-on Viewer's channels never wait for slots that
        // connections before any password hold.
        if (size() >= fTotal + VouchedReserve)
            return 0;
    } else if (underPressure()) {
        if (waiting(network, aNow))
            return 0;
        auto victim = fEntries.end();
        if (fPerNetwork.value(network) >= fPerNetworkCap) {
            victim = victimInNetwork(network, aAddress, aEstablished);
            if (victim == fEntries.end())
                return 0;
        } else if (size() >= fTotal) {
            victim = victimInTable(network, aNow, aEstablished);
            if (victim == fEntries.end())
                return 0;
            // Given up unfinished: its network waits before it comes back,
            // so that peers never end each other's connections in turn.
            strike(victim->network, aNow);
        }
        if (victim != fEntries.end()) {
            *aDisplaced = victim->id;
            drop(victim);
        }
    }
    const TId id = fNextId++;
    fEntries.push_back(TEntry{id, aAddress, network, aVouched, false});
    ++fPerAddress[aAddress];
    ++fPerNetwork[network];
    return id;
}

bool TConnectionTable::opening(TEntry &aEntry, const TEstablished &aEstablished)
{
    if (aEntry.vouched || aEntry.established)
        return false;
    if (aEstablished(aEntry.id)) {
        aEntry.established = true;
        return false;
    }
    return true;
}

TConnectionTable::TEntries::iterator TConnectionTable::victimInNetwork(const QString &aNetwork,
                                                                       const QString &aAddress,
                                                                       const TEstablished &aEstablished)
{
    // The oldest opening connection of the address holding the most among
    // those with one: an address whose connections have all proved
    // something cannot make room, so it must not shield the next one.
    auto victim = fEntries.end();
    int most = 0;
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
        if (it->network != aNetwork)
            continue;
        const int held = fPerAddress.value(it->address);
        if (held <= most || !opening(*it, aEstablished))
            continue;
        most = held;
        victim = it;
    }
    // Two more, so that two addresses never take each other's places in turn.
    if (most < fPerAddress.value(aAddress) + 2)
        return fEntries.end();
    return victim;
}

bool TConnectionTable::recentlyRecorded(const QString &aNetwork, qint64 aNow) const
{
    const auto it = fPenalties.constFind(aNetwork);
    return it != fPenalties.constEnd() && aNow - it->last < PenaltyForgetMs;
}

TConnectionTable::TEntries::iterator TConnectionTable::victimInTable(const QString &aNetwork, qint64 aNow,
                                                                     const TEstablished &aEstablished)
{
    // Only networks with an opening connection are weighed: one whose
    // connections have all proved something gives nothing up, so an only
    // connection elsewhere goes only when no network that could give one up
    // holds more. A network with a recent record goes first, but only where
    // it holds more than one: a record may be an honest Viewer's (a logon
    // cut short under pressure), and its only connection is then as much a
    // Viewer's as any other.
    const int own = fPerNetwork.value(aNetwork);
    auto crowded = fEntries.end();
    int most = own;
    bool crowdedRecorded = false;
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
        if (it->network == aNetwork)
            continue;
        const int held = fPerNetwork.value(it->network);
        const bool recorded = recentlyRecorded(it->network, aNow);
        const bool outranks = held > most || (held == most && recorded && !crowdedRecorded && held > own);
        if (!(recorded && held > 1) && !outranks)
            continue;
        if (!opening(*it, aEstablished))
            continue;
        // Oldest first: the first one met is the oldest of its network.
        if (recorded && held > 1)
            return it;
        most = held;
        crowded = it;
        crowdedRecorded = recorded;
    }
    return crowded;
}

bool TConnectionTable::waiting(const QString &aNetwork, qint64 aNow) const
{
    const auto it = fPenalties.constFind(aNetwork);
    return it != fPenalties.constEnd() && aNow < it->until;
}

void TConnectionTable::strike(const QString &aNetwork, qint64 aNow)
{
    auto it = fPenalties.find(aNetwork);
    if (it == fPenalties.end()) {
        if (fPenalties.size() >= MaxPenaltyRecords)
            forgetQuiet(aNow);
        it = fPenalties.insert(aNetwork, TPenalty());
    } else if (aNow - it->last >= PenaltyForgetMs) {
        it->repeats = 0;
    }
    const qint64 wait = qMin(PenaltyMaxMs, PenaltyBaseMs << qMin(it->repeats, PenaltyMaxDoublings));
    it->repeats = qMin(it->repeats + 1, PenaltyMaxDoublings + 1);
    it->last = aNow;
    it->until = qMax(it->until, aNow + wait);
}

void TConnectionTable::forgetQuiet(qint64 aNow)
{
    auto quietest = fPenalties.end();
    for (auto it = fPenalties.begin(); it != fPenalties.end();) {
        if (aNow - it->last >= PenaltyForgetMs && aNow >= it->until) {
            it = fPenalties.erase(it);
            continue;
        }
        if (quietest == fPenalties.end() || it->last < quietest->last)
            quietest = it;
        ++it;
    }
    // Still full of recent records: the bound holds over the quietest one.
    if (fPenalties.size() >= MaxPenaltyRecords && quietest != fPenalties.end())
        fPenalties.erase(quietest);
}

void TConnectionTable::remove(TId aId, qint64 aNow, bool aUnfinished)
{
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
        if (it->id == aId) {
            // Remembered only while slots are scarce: with room, a
            // connection that ends early keeps nobody out.
            if (aUnfinished && !it->vouched && !it->established && underPressure())
                strike(it->network, aNow);
            drop(it);
            return;
        }
    }
}

void TConnectionTable::drop(TEntries::iterator aEntry)
{
    if (--fPerAddress[aEntry->address] <= 0)
        fPerAddress.remove(aEntry->address);
    if (--fPerNetwork[aEntry->network] <= 0)
        fPerNetwork.remove(aEntry->network);
    fEntries.erase(aEntry);
}
