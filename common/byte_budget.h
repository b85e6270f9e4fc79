#pragma once
// A fixed number of bytes that many holders share (the service's connections
// that have not given a password yet, for one). Each holder says what it
// holds, in parts that different threads report; whenever the holders
// together pass the budget, the one that holds the most is ended, so that a
// flood costs its sender the connection and never costs an honest peer that
// holds a few KiB its own.
//
// Owned by whoever sets the bound and outlives every holder. A holder belongs
// to the code that serves one connection; any thread may report for it. An
// ended holder no longer counts towards the total: its owner is letting go of
// what it held (the end callback stops it reading), and what it still holds
// must not push a further, innocent holder out.

#include <QMutex>
#include <QtGlobal>

#include <functional>
#include <vector>

class TByteBudget
{
public:
    explicit TByteBudget(qint64 limitBytes);
    ~TByteBudget();
    TByteBudget(const TByteBudget &) = delete;
    TByteBudget &operator=(const TByteBudget &) = delete;

    qint64 limitBytes() const { return fLimit; }
    // What the holders that count hold together now.
    qint64 heldBytes();

    class THolder
    {
    public:
        // What a holder holds is the sum of its parts, each reported alone.
        enum TPart { Buffers, Messages, PartCount };

        // aEnd is called, under the budget's lock, when this holder is chosen
        // to make room: it may only flag and wake (never block, never call
        // back into the budget).
        THolder(TByteBudget &budget, std::function<void()> aEnd);
        ~THolder();
        THolder(const THolder &) = delete;
        THolder &operator=(const THolder &) = delete;

        // What one part holds now, or a change of it; false when this holder
        // has been ended (by this report or before).
        bool set(TPart part, qint64 bytes);
        bool add(TPart part, qint64 delta);
        // From now on what it holds no longer counts and it is never ended
        // (the connection has passed its password).
        void leave();
        bool ended();
        qint64 heldBytes();

    private:
        friend class TByteBudget;
        bool update(TPart part, qint64 bytes);

        TByteBudget &fBudget;
        const std::function<void()> fEnd;
        qint64 fParts[PartCount] = {};
        qint64 fHeld = 0;
        bool fCounts = true;
        bool fEnded = false;
    };

private:
    // Under fLock: while the holders that count pass the limit, the one that
    // holds the most is ended.
    void makeRoomLocked();

    const qint64 fLimit;
    QMutex fLock;
    std::vector<THolder *> fHolders;
    qint64 fTotal = 0;
};
