#pragma once
// The global service marker, the one marker that every user of the machine
// must see: a service of another user, while one runs, is refused by it. It
// has the layout and heartbeat of the other markers (TAppInstanceThread), but
// its blocks are System V segments of mode 0644 that this class makes itself:
// every user can read and test them, only the owner can write or remove them
// (Qt's blocks are the owner's alone).
//
// A block left by a killed service of another user cannot be removed by
// anyone else; it stops beating and reads as not alive, and the next service
// takes the next of a few slots instead. Slot 0 is the block named
// "kolvo_global_host_agent", keyed as Qt keys a block of that name, so that a
// marker made by Qt for this name is found too. Used through
// TAppInstanceThread, which owns the heartbeat thread.

#include <QString>
#include <QtGlobal>

#include <functional>

class TGlobalServiceMarker
{
public:
    // Blocks that killed services of other users can leave before a start
    // finds no slot and is refused as a marker problem.
    static constexpr int Slots = 8;
    // Read, write: the owner; read: everyone else.
    static constexpr int BlockMode = 0644;

    enum class Owners {
        Anyone,   // every user's blocks: what refuses a second service
        ThisUser, // only blocks this user owns: what its own roles look for
    };

    // The file whose inode keys the block of a slot (in the temp folder).
    static QString keyFile(int slot);

    // A block of the owners stands in some slot.
    static bool exists(Owners owners);
    // Watches every block of the owners for up to ms, in steps of pollMs;
    // true as soon as one of them beats. stopRequested is asked at every step
    // and a stop gives false at once.
    static bool isAlive(Owners owners, int ms, int pollMs, const std::function<bool()> &stopRequested = {});
    // Removes this user's blocks (the caller has found none alive); true
    // when a slot is then free to take.
    static bool clearStale();

    // Takes the first free slot and beats in it every intervalMs (checked
    // every pollMs) until stopRequested, then clears the beat and removes the
    // block. False at once, taking nothing, when this user already holds a
    // block or no slot is free.
    static bool hold(qint32 value, int intervalMs, int pollMs, const std::function<bool()> &stopRequested);
};
