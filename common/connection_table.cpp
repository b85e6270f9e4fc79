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
    // The address of the network holding the most; the first such in age
    // order when several hold as many.
    QString crowded;
    int most = 0;
    for (const TEntry &entry : fEntries) {
        if (entry.network != aNetwork)
            continue;
        const int held = fPerAddress.value(entry.address);
        if (held > most) {
            most = held;
            crowded = entry.address;
        }
    }
    // Two more, so that two addresses never take each other's places in turn.
    if (most < fPerAddress.value(aAddress) + 2)
        return fEntries.end();
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
        if (it->address == crowded && opening(*it, aEstablished))
            return it;
    }
    return fEntries.end();
}

TConnectionTable::TEntries::iterator TConnectionTable::victimInTable(const QString &aNetwork, qint64 aNow,
                                                                     const TEstablished &aEstablished)
{
    const int own = fPerNetwork.value(aNetwork);
    auto crowded = fEntries.end();
    int most = own;
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
        if (it->network == aNetwork)
            continue;
        const bool recorded = fPenalties.contains(it->network);
        const int held = fPerNetwork.value(it->network);
        if (!recorded && held <= most)
            continue;
        if (!opening(*it, aEstablished))
            continue;
        // A network whose connections ended unfinished lately gives up
        // its oldest first, whatever it holds.
        if (recorded && aNow - fPenalties.value(it->network).last < PenaltyForgetMs)
            return it;
        if (held > most) {
            most = held;
            crowded = it;
        }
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
