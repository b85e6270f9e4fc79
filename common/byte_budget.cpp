/*
 * Keeps one byte limit across many holders, each reporting per-part sizes from any thread under
 * the budget's single mutex. Every report goes through update, and growth of a counting holder
 * calls makeRoomLocked, which ends the largest counting holders until the total fits. Ending and
 * leave both drop a holder from fHolders and subtract its bytes, so fTotal stays equal to the sum
 * of fHeld over holders that count.
 */
#include "common/byte_budget.h"

#include <QMutexLocker>

#include <algorithm>

TByteBudget::TByteBudget(qint64 limitBytes) : fLimit(limitBytes) {}

TByteBudget::~TByteBudget() = default;

qint64 TByteBudget::heldBytes()
{
    QMutexLocker lock(&fLock);
    return fTotal;
}

void TByteBudget::makeRoomLocked()
{
    // For example, with a limit of 100 and holders of 70 and 50 (total 120), the 70 one is ended
    // and the total drops to 50. Among equal holders, max_element picks the first.
    while (fTotal > fLimit && !fHolders.empty()) {
        auto largest = std::max_element(fHolders.begin(), fHolders.end(),
                                        [](const THolder *a, const THolder *b) { return a->fHeld < b->fHeld; });
        THolder *victim = *largest;
        fHolders.erase(largest);
        fTotal -= victim->fHeld;
        // Cleared before the callback runs, so the victim's later reports neither move the total
        // nor end anyone, and its set/add return false through fEnded.
        victim->fCounts = false;
        victim->fEnded = true;
        if (victim->fEnd)
            victim->fEnd();
    }
}

TByteBudget::THolder::THolder(TByteBudget &budget, std::function<void()> aEnd)
    : fBudget(budget), fEnd(std::move(aEnd))
{
    QMutexLocker lock(&fBudget.fLock);
    fBudget.fHolders.push_back(this);
}

TByteBudget::THolder::~THolder()
{
    leave();
}

bool TByteBudget::THolder::update(TPart part, qint64 bytes)
{
    // Under the budget's lock.
    const qint64 delta = std::max<qint64>(0, bytes) - fParts[part];
    fParts[part] += delta;
    fHeld += delta;
    if (fCounts) {
        fBudget.fTotal += delta;
        if (delta > 0)
            fBudget.makeRoomLocked();
    }
    return !fEnded;
}

bool TByteBudget::THolder::set(TPart part, qint64 bytes)
{
    QMutexLocker lock(&fBudget.fLock);
    return update(part, bytes);
}

bool TByteBudget::THolder::add(TPart part, qint64 delta)
{
    QMutexLocker lock(&fBudget.fLock);
    // The old part is read under the same lock that update runs under, so two threads adding at
    // once do not lose one change.
    return update(part, fParts[part] + delta);
}

void TByteBudget::THolder::leave()
{
    QMutexLocker lock(&fBudget.fLock);
    // An ended holder has already left the list and the total, so leave does nothing for it, nor
    // on a second call.
    if (!fCounts)
        return;
    fCounts = false;
    fBudget.fTotal -= fHeld;
    auto &all = fBudget.fHolders;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

bool TByteBudget::THolder::ended()
{
    QMutexLocker lock(&fBudget.fLock);
    return fEnded;
}

qint64 TByteBudget::THolder::heldBytes()
{
    QMutexLocker lock(&fBudget.fLock);
    return fHeld;
}
