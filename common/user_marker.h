#pragma once
// A user's own markers (its service's, its settings window's): the layout and
// heartbeat of every marker (TAppInstanceThread), in System V blocks of mode
// 0600 that this class makes itself.
//
// Their keys come from a random number kept in the user's runtime folder
// (TLocalEndpoint::directory), which no other user can read. A key from a
// file in the shared temp folder, as Qt keys its blocks, is one that any user
// can take first knowing only the login name: a block made there, or a
// semaphore that Qt's lock would wait on for ever, keeps the user's service
// from starting. No semaphore is used here: the beat is one atomic word.
// A block that this user did not make or does not own is passed over
// wherever it stands, never a reason to refuse a start or to wait; the marker
// then takes the next of a few slots. Used through TAppInstanceThread.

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
    // The System V key of a slot of a marker name of a user.
    static int systemKey(const QString &name, int slot, const QByteArray &secret, uid_t uid);

    // A block of the name that this user made and owns stands in some slot.
    static bool exists(const QString &name);
    // Watches this user's blocks of the name for up to ms, in pollMs steps;
    // true as soon as one beats. stopRequested is asked at every step and a
    // stop gives false at once.
    static bool isAlive(const QString &name, int ms, int pollMs, const std::function<bool()> &stopRequested = {});
    // Removes this user's blocks of the name that nobody attaches, and waits
    // up to waitMs for the others to be let go (whoever lets go last removes
    // one). False when one still stands then.
    static bool clearStale(const QString &name, int waitMs, int pollMs);
    // Takes the first free slot and beats in it every intervalMs (checked
    // every pollMs) until stopRequested, then clears the beat and lets go.
    // False at once, taking nothing, when this user already holds a block of
    // the name or no slot is free (said on stderr).
    static bool hold(const QString &name, qint32 value, int intervalMs, int pollMs,
                     const std::function<bool()> &stopRequested);
};
