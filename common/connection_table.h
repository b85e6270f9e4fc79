#pragma once
// The listener's table of the connections it serves: how many slots are held
// in total, per peer address and per peer network, and, when the table is
// full, which connection still in its opening gives up its slot to a
// newcomer. Owned by TTcpServer, which guards it with its own lock and ends
// the connections the table gives up; the table holds no sockets itself.

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <vector>

class TConnectionTable
{
public:
    // A connection that has not yet shown it speaks the protocol keeps its
    // slot at least this long, time enough for an honest Viewer to finish
    // its TLS handshake and first turn before the next newcomer can claim it.
    static constexpr qint64 OpeningGraceMs = 4000;

    // A connection's handle in the table; 0 is never one.
    using TId = quint64;
    // Whether a connection has finished its opening (the listener asks its
    // socket). Once true it stays true.
    using TEstablished = std::function<bool(TId)>;

    TConnectionTable(int aTotal, int aPerAddress, int aPerNetwork);

    void setLimits(int aTotal, int aPerAddress, int aPerNetwork);

    // A slot for a connection from aAddress at tick aNow, or 0 when it is
    // refused: its address or its network holds its cap already, or the
    // table is full and no connection can make room. A full table makes room
    // by giving up the oldest connection that is past OpeningGraceMs, has
    // not finished its opening and belongs to a network holding at least
    // two more connections than the newcomer's: so a network that holds
    // few slots gets in, while peers of the crowded networks never close
    // each other's connections in turn. The connection given up leaves the
    // table at once; its id goes to aDisplaced (0 when none), for the caller
    // to end.
    TId admit(const QString &aAddress, qint64 aNow, const TEstablished &aEstablished, TId *aDisplaced);
    // Frees the slot of aId; nothing when it holds none (any more).
    void remove(TId aId);

    int size() const { return int(fEntries.size()); }
    int addressCount(const QString &aAddress) const { return fPerAddress.value(aAddress); }
    int networkCount(const QString &aNetwork) const { return fPerNetwork.value(aNetwork); }

private:
    struct TEntry
    {
        TId id;
        QString address;
        QString network;
        qint64 since;
        bool established;
    };
    void drop(std::vector<TEntry>::iterator aEntry);

    // Oldest first: entries are appended as they are admitted.
    std::vector<TEntry> fEntries;
    QHash<QString, int> fPerAddress;
    QHash<QString, int> fPerNetwork;
    int fTotal;
    int fPerAddressCap;
    int fPerNetworkCap;
    TId fNextId = 1;
};
