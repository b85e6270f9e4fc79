#pragma once
// The listener's table of the connections it serves: how many slots are held
// in total, per peer address and per peer network, which newcomers wait while
// the table is under pressure, and which connection still in its opening
// gives up its slot to a newcomer. Owned by TTcpServer, which guards it with
// its own lock and ends the connections the table gives up; the table holds
// no sockets itself.
//
// Room never depends on an age that peers can stay under, nor on what a peer
// sends before it has proved something (a logon its password, a channel its
// session key, a check-IP channel its record): until then a connection may
// be given up, however many turns it has taken. A network (IPv4 /24, IPv6
// /48, so that a site's many /64s count once) whose connections end
// unfinished while the table is under pressure (closed by their peer, by a
// deadline, or given up for a newcomer) gets a record, and while the table
// is under pressure its newcomers are refused until a wait has passed that
// grows with its repeats; where it holds more than one, its connections are
// also the first to give up their slots. An honest Viewer's only connection
// never goes while another network holds more that it could give up.
// Addresses the host vouches for (a live session, a recent logon) are
// admitted past a full table into a small reserve.

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <vector>

class TConnectionTable
{
public:
    // Under pressure from this share of the total on (in percent): the cap
    // per network bites and networks with a recent record wait. Below it
    // everyone is admitted within the cap per address.
    static constexpr int PressurePercent = 75;
    // A network's wait after its first unfinished connection; it doubles with
    // every further one up to PenaltyMaxMs.
    static constexpr qint64 PenaltyBaseMs = 1000;
    static constexpr qint64 PenaltyMaxMs = 60000;
    static constexpr int PenaltyMaxDoublings = 6;
    // A network without an unfinished connection for this long starts over,
    // and its record is dropped once its wait has passed too.
    static constexpr qint64 PenaltyForgetMs = 600000;
    // Records kept at most; past it the one quiet the longest goes.
    static constexpr int MaxPenaltyRecords = 4096;
    // Slots past the total for addresses the host vouches for.
    static constexpr int VouchedReserve = 64;

    // A connection's handle in the table; 0 is never one.
    using TId = quint64;
    // Whether a connection has proved something (the listener asks its
    // socket). Once true it stays true.
    using TEstablished = std::function<bool(TId)>;

    TConnectionTable(int aTotal, int aPerAddress, int aPerNetwork);

    void setLimits(int aTotal, int aPerAddress, int aPerNetwork);

    // A slot for a connection from aAddress at tick aNow, or 0 when it is
    // refused. Its address never holds more than its cap. A vouched address
    // is admitted past a full table, up to VouchedReserve more. Otherwise,
    // with the table under pressure: a network with a running wait is
    // refused; a network at its cap gets in only in place of the oldest
    // opening connection of its own address holding the most among those
    // with one, when that holds at least two more than the newcomer's; a
    // full table makes room by giving up an opening connection of a network
    // with a recent record that holds more than one (the oldest first), else
    // one of the network holding the most, more than the newcomer's (among
    // as many, one with a record first, then the oldest). The connection
    // given up leaves the table at once; its id goes to aDisplaced (0 when
    // none), for the caller to end.
    TId admit(const QString &aAddress, qint64 aNow, bool aVouched, const TEstablished &aEstablished,
              TId *aDisplaced);
    // Frees the slot of aId; nothing when it holds none (any more). An
    // unfinished connection's end while the table is under pressure counts
    // against its network.
    void remove(TId aId, qint64 aNow, bool aUnfinished);

    int size() const { return int(fEntries.size()); }
    bool underPressure() const { return size() >= pressureSlots(); }
    int addressCount(const QString &aAddress) const { return fPerAddress.value(aAddress); }
    int networkCount(const QString &aNetwork) const { return fPerNetwork.value(aNetwork); }
    // Whether newcomers of aNetwork wait at aNow (while under pressure).
    bool waiting(const QString &aNetwork, qint64 aNow) const;
    int penaltyRecords() const { return int(fPenalties.size()); }

private:
    struct TEntry
    {
        TId id;
        QString address;
        QString network;
        bool vouched;
        bool established;
    };
    struct TPenalty
    {
        int repeats = 0;
        qint64 last = 0;
        qint64 until = 0;
    };
    using TEntries = std::vector<TEntry>;

    int pressureSlots() const { return qMax(1, fTotal * PressurePercent / 100); }
    // Whether aEntry may give up its slot: still opening (asked once more).
    bool opening(TEntry &aEntry, const TEstablished &aEstablished);
    // Whether aNetwork's connections ended unfinished lately.
    bool recentlyRecorded(const QString &aNetwork, qint64 aNow) const;
    TEntries::iterator victimInNetwork(const QString &aNetwork, const QString &aAddress,
                                       const TEstablished &aEstablished);
    TEntries::iterator victimInTable(const QString &aNetwork, qint64 aNow, const TEstablished &aEstablished);
    void strike(const QString &aNetwork, qint64 aNow);
    void forgetQuiet(qint64 aNow);
    void drop(TEntries::iterator aEntry);

    // Oldest first: entries are appended as they are admitted.
    TEntries fEntries;
    QHash<QString, int> fPerAddress;
    QHash<QString, int> fPerNetwork;
    QHash<QString, TPenalty> fPenalties;
    int fTotal;
    int fPerAddressCap;
    int fPerNetworkCap;
    TId fNextId = 1;
};
