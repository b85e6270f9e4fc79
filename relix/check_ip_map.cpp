/*
 * Keeps a bounded store of key-value pairs, each tagged with the address and network that sent it.
 * put checks the entry, removes any old entry of the same key, and evicts the oldest entries of
 * that address, of that network and overall. It then records the new entry under a rising order
 * number in four structures, and take removes an entry from all four.
 */
#include "relix/check_ip_map.h"

#include "common/tcp_socket.h"

bool TCheckIpMap::put(const QString &aKey, const QString &aValue, const QString &aSourceAddress)
{
    const QChar eq(QLatin1Char('='));
    if (aKey.isEmpty() || aValue.isEmpty() || aKey.contains(eq) || aValue.contains(eq))
        return false;
    // Size in UTF-16 bytes: a 10-character key with a 20-character value counts (10 + 20) * 2 =
    // 60.
    const qint64 bytes = (qint64(aKey.size()) + aValue.size()) * qint64(sizeof(QChar));
    if (bytes > MaxEntryBytes)
        return false;
    // Removed first, so that a replaced entry frees its own slots before the bounds are checked.
    take(aKey);
    const QString network = TTCPSocket::linkNetworkText(aSourceAddress);
    makeRoom(fByAddress, aSourceAddress, MaxPerAddress);
    makeRoom(fByNetwork, network, MaxPerNetwork);
    while (fEntries.size() >= MaxEntries)
        takeOrder(fKeysByOrder.begin()->first);
    const quint64 order = fNextOrder++;
    fEntries.insert(aKey, TEntry{aValue, order, aSourceAddress, network});
    fKeysByOrder.emplace(order, aKey);
    fByAddress[aSourceAddress].insert(order);
    fByNetwork[network].insert(order);
    return true;
}

QString TCheckIpMap::value(const QString &aKey) const
{
    return fEntries.value(aKey).value;
}

void TCheckIpMap::clear()
{
    fEntries.clear();
    fKeysByOrder.clear();
    fByAddress.clear();
    fByNetwork.clear();
}

void TCheckIpMap::take(const QString &aKey)
{
    const auto it = fEntries.find(aKey);
    if (it == fEntries.end())
        return;
    const auto forget = [order = it->order](QHash<QString, std::set<quint64>> &aGroups, const QString &aGroup) {
        auto group = aGroups.find(aGroup);
        group->erase(order);
        if (group->empty())
            aGroups.erase(group);
    };
    forget(fByAddress, it->address);
    forget(fByNetwork, it->network);
    fKeysByOrder.erase(it->order);
    fEntries.erase(it);
}

void TCheckIpMap::makeRoom(const QHash<QString, std::set<quint64>> &aGroups, const QString &aGroup, int aMax)
{
    // Looked up again after each removal, because take erases a group once it empties, and that
    // ends the loop.
    for (auto group = aGroups.constFind(aGroup); group != aGroups.cend() && group->size() >= size_t(aMax);
         group = aGroups.constFind(aGroup))
        takeOrder(*group->begin());
}

void TCheckIpMap::takeOrder(quint64 aOrder)
{
    const QString key = fKeysByOrder.at(aOrder);
    take(key);
}
