#pragma once
// A user's own markers (its service's, its settings window's): the layout and
// heartbeat of every marker (TAppInstanceThread), in System V blocks of mode
// 0600 that this class makes itself, and beside each block a guard file in
// the user's runtime folder that the holder keeps locked for its life.
//
// Their keys come from a random number kept in the user's runtime folder
// (TLocalEndpoint::directory), which no other user can read. A key from a
// file in the shared temp folder, as Qt keys its blocks, is one that any user
// can take first knowing only the login name: a block made there, or a
// semaphore that Qt's lock would wait on for ever, keeps the user's service
// from starting. No semaphore is used here: the beat is one atomic word.
// Every user can read the kernel's list of blocks (/proc/sysvipc/shm) with
// their keys and owners, so each slot's key is an HMAC of the number over the
// user, the name and the slot: a key seen there tells nothing of the others.
// A block that this user did not make or does not own is passed over
// wherever it stands, never a reason to refuse a start or to wait; the marker
// then takes the next of a few slots, and with every slot taken by others and
// none of this user's blocks standing, draws a new number (another user can
// only have learnt keys that were used).
//
// Another user can still keep a block from being made at all (by using up
// the system's limit of blocks); the guard cannot be touched by anyone else.
// So the guard, not the block, is what tells this user's roles that a holder
// lives: a role that runs without its block keeps its panel and workers, and
// a second start of the user is still refused. The kernel lets go of the
// lock when its holder dies, so a killed role leaves no guard that counts.
// Used through TAppInstanceThread.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <sys/types.h>

class TUserMarker
{
public:
    TUserMarker() = delete;

    // Chance collisions with blocks of others under the same key.
    static constexpr int Slots = 4;
    // Read, write: the owner alone.
    static constexpr int BlockMode = 0600;
    static constexpr const char *SecretFileName = "marker-key";
    static constexpr int SecretBytes = 16;
    // New numbers drawn by one start that found every slot taken by others.
    static constexpr int SecretRedraws = 3;
    // The guard of a marker name: that name with this after it.
    static constexpr const char *GuardSuffix = ".guard";
    // How long a holder that lets go may still hold its guard after its
    // block has stopped beating or gone: a guard held past that is a
    // holder's that lives.
    static constexpr int LetGoMs = 1000;

    // The random number in this user's runtime folder, as long as the folder
    // and the file are the user's alone; empty otherwise. With none, keys
    // come from the user id and the name alone: still never a reason to
    // refuse, only keys that others can compute.
    static QByteArray secret();
    // The same for a runtime folder of a user id.
    static QByteArray secret(const QString &folder, uid_t uid);
    // Makes the random number when this user has none yet; what secret()
    // reads afterwards (empty when the runtime folder cannot be had).
    static QByteArray ensureSecret();
    // Replaces the random number with a new one in one step (a role reading
    // it meanwhile reads the old or the new one whole); the new one, or
    // empty when it could not be written.
    static QByteArray redrawSecret();
    // The System V key of a slot of a marker name of a user.
    static int systemKey(const QString &name, int slot, const QByteArray &secret, uid_t uid);

    // A holder of the name lives (its guard is locked), or a block of the
    // name that this user made and owns stands in some slot.
    static bool exists(const QString &name);
    // Watches this user's blocks of the name for up to ms, in pollMs steps,
    // true as soon as one beats; with no block but a holder's guard locked,
    // true when the guard stays locked for LetGoMs (or ms when shorter).
    // stopRequested is asked at every step and a stop gives false at once.
    static bool isAlive(const QString &name, int ms, int pollMs, const std::function<bool()> &stopRequested = {});
    // For the holder of the name's guard, whose own lock isAlive would count
    // as a live holder's: this user's blocks of the name alone, true as soon
    // as one beats within ms (one made by a holder that had no guard).
    static bool blockBeats(const QString &name, int ms, int pollMs, const std::function<bool()> &stopRequested = {});
    // Removes this user's blocks of the name that nobody attaches, and waits
    // up to waitMs for the others to be let go (whoever lets go last removes
    // one). False when one still stands then.
    static bool clearStale(const QString &name, int waitMs, int pollMs);
    // Takes the first free slot and beats in it every intervalMs (checked
    // every pollMs) until stopRequested, then clears the beat and lets go.
    // False at once, taking nothing, when this user already holds a block of
    // the name or no slot can be had (said on stderr). The guard is the
    // caller's (Guard), taken before.
    static bool hold(const QString &name, qint32 value, int intervalMs, int pollMs,
                     const std::function<bool()> &stopRequested);

    // The guard of a marker name, locked while this object holds it.
    class Guard
    {
    public:
        Guard() = default;
        ~Guard() { release(); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

        // Locks the name's guard, waiting up to LetGoMs (in pollMs steps)
        // for a holder that lets go. False only when another holder keeps
        // it; true without a lock when the runtime folder cannot be had (the
        // blocks alone then tell who holds the marker).
        bool take(const QString &name, int pollMs);
        void release();
        bool locked() const { return fFd >= 0; }

    private:
        int fFd = -1;
    };
};
