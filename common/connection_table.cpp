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

TConnectionTable::TId TConnectionTable::admit(const QString &aAddress, qint64 aNow, const TEstablished &aEstablished,
                                              TId *aDisplaced)
{
    *aDisplaced = 0;
    const QString network = TTCPSocket::networkText(aAddress);
    const int ownNetwork = fPerNetwork.value(network);
    if (fPerAddress.value(aAddress) >= fPerAddressCap || ownNetwork >= fPerNetworkCap)
        return 0;
    if (size() >= fTotal) {
        auto victim = fEntries.end();
        for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
            // Admission order is age order: the rest are younger still.
            if (aNow - it->since < OpeningGraceMs)
                break;
            if (it->established || fPerNetwork.value(it->network) < ownNetwork + 2)
                continue;
            if (aEstablished(it->id)) {
                it->established = true;
                continue;
            }
            victim = it;
            break;
        }
        if (victim == fEntries.end())
            return 0;
        *aDisplaced = victim->id;
        drop(victim);
    }
    const TId id = fNextId++;
    fEntries.push_back(TEntry{id, aAddress, network, aNow, false});
    ++fPerAddress[aAddress];
    ++fPerNetwork[network];
    return id;
}

void TConnectionTable::remove(TId aId)
{
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
        if (it->id == aId) {
            drop(it);
            return;
        }
    }
}

void TConnectionTable::drop(std::vector<TEntry>::iterator aEntry)
{
    if (--fPerAddress[aEntry->address] <= 0)
        fPerAddress.remove(aEntry->address);
    if (--fPerNetwork[aEntry->network] <= 0)
        fPerNetwork.remove(aEntry->network);
    fEntries.erase(aEntry);
}
