#pragma once
// The global service marker, the one marker that every user of the machine
// must see: a service of another user, while one runs, is refused by it. It
// has the layout and heartbeat of the other markers (TAppInstanceThread), but
// its blocks are System V segments of mode 0644 that this class makes itself:
// every user can read and test them, only the owner can write or remove them
// (Qt's blocks are the owner's alone).
//
// The blocks' keys come from no file: a key file in the shared temp folder is
// one any user can make first, and one that TMPDIR moves. They are fixed
// numbers, the same for every user of the machine, in a few slots. Any user
// can put a block under such a key too, so only a block that beats counts,
// and one that beats counts whoever made it: it refuses every user's service
// as a running service does. A block that does not beat never refuses a
// start, and with every slot held by such blocks, or none to be made, the
// service starts without the marker and says so. Its own roles then follow
// its per-user marker, whose guard in the user's runtime folder keeps them
// while it lives (TUserMarker); what another user loses meanwhile is only the
// refusal of a second user's service, which a user that can take every slot
// could as well have by running one. Used through TAppInstanceThread, which
// owns the heartbeat thread.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

class TGlobalServiceMarker
{
public:
    // Blocks that killed services of other users (or anybody else) can leave
    // before a start finds no slot and runs without the marker.
    static constexpr int Slots = 8;
    // Read, write: the owner; read: everyone else.
    static constexpr int BlockMode = 0644;
    // For tests only: a text that replaces the marker's place, so that each
    // test has keys of its own and never meets a real service's marker.
    static inline const char *const PlaceVariable = "KOLVO_HOST_TEST_MARKER_PLACE";

    enum class Owners {
        Anyone,   // every user's blocks: what refuses a second service
        ThisUser, // only blocks this user made and owns: what its own roles look for
    };

    // The place the keys come from: the machine's one, or a test's.
    static QByteArray place();
    // The System V key of a slot's block in a place.
    static int systemKey(int slot, const QByteArray &place);
    static int systemKey(int slot) { return systemKey(slot, place()); }

    // A block of the owners stands in some slot.
    static bool exists(Owners owners);
    // Watches every block of the owners for up to ms, in steps of pollMs;
    // true as soon as one of them beats. stopRequested is asked at every step
    // and a stop gives false at once.
    static bool isAlive(Owners owners, int ms, int pollMs, const std::function<bool()> &stopRequested = {});
    // Removes this user's blocks (the caller has found none alive). Never
    // fails a start: blocks of others that do not beat are passed over.
    static void clearStale();

    // Takes the first free slot and beats in it every intervalMs (checked
    // every pollMs) until stopRequested, then clears the beat and removes the
    // block. False at once, taking nothing, when this user already holds a
    // block or no slot is free (said on stderr: the service then runs
    // without the marker).
    static bool hold(qint32 value, int intervalMs, int pollMs, const std::function<bool()> &stopRequested);
};
