#pragma once
// The check-IP map: keys to values that peers store over check-IP channels,
// for the relay handshake to answer with. Between two clearings it holds at
// most MaxEntries entries, one peer address at most MaxPerAddress of them and
// one peer network (IPv4 /24, IPv6 /64) at most MaxPerNetwork; at any bound
// the oldest entry concerned makes room, so that the newest record is always
// stored and peers cannot keep out the records of others by filling the map.
// Not locked itself: TRelixManager's mutex guards it.

#include <QHash>
#include <QString>

#include <map>
#include <set>

class TCheckIpMap
{
public:
    static constexpr int MaxEntries = 4096;
    // Key and value together, in UTF-16 bytes.
    static constexpr int MaxEntryBytes = 64 * 1024;
    // An honest Viewer stores one record per check; these leave room for
    // many Viewers behind one address or network.
    static constexpr int MaxPerAddress = 64;
    static constexpr int MaxPerNetwork = 256;

    // Stores aValue under aKey for a peer at aSourceAddress, replacing an
    // entry of the same key. Refused (false, nothing changes) when key or
    // value is empty or holds "=", or the entry is larger than MaxEntryBytes.
    bool put(const QString &aKey, const QString &aValue, const QString &aSourceAddress);
    // The value stored for aKey ("" when none).
    QString value(const QString &aKey) const;
    int size() const { return fEntries.size(); }
    void clear();

private:
    struct TEntry
    {
        QString value;
        quint64 order;
        QString address;
        QString network;
    };
    // Takes out the entry of aKey, if any.
    void take(const QString &aKey);
    // Takes out the entry stored as aOrder.
    void takeOrder(quint64 aOrder);
    // Takes out the oldest entries of aGroup until it holds fewer than aMax.
    void makeRoom(const QHash<QString, std::set<quint64>> &aGroups, const QString &aGroup, int aMax);

    QHash<QString, TEntry> fEntries;
    // Keys by the order they were stored in, oldest first.
    std::map<quint64, QString> fKeysByOrder;
    QHash<QString, std::set<quint64>> fByAddress;
    QHash<QString, std::set<quint64>> fByNetwork;
    quint64 fNextOrder = 0;
};
