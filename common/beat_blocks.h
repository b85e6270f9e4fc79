#pragma once
// The System V blocks of the markers that make their own (TUserMarker,
// TGlobalServiceMarker), as far as both treat them alike: a block under a
// key and whether this user made and owns it, letting go of one, watching
// some for a beat, and beating in one. Keys, modes, slots and whose blocks
// count are each marker's own; they hand the keys in and choose the owners.
// The layout is every marker's (TAppInstanceThread): size, value, then the
// beat as one atomic word, so that no semaphore is needed. Used by those two
// markers alone.

#include <QtGlobal>

#include <functional>
#include <vector>

namespace kolvo::beatblocks {

// A block standing under a key, as far as this user may read it.
struct Block
{
    int id = -1;
    // Made by this user and still owned by it: a maker may hand a block to
    // another owner, so a block owned by this user may be a stranger's.
    bool ours = false;
    qint64 size = 0;
    qint64 attached = 0;
};

// FNV-1a of size bytes, going on from a hash of those before them: the
// same number in every process, whatever Qt's hash seed is.
constexpr quint32 HashBasis = 2166136261u;
quint32 hash(const char *data, int size, quint32 from = HashBasis);

// For tests only: when set (to anything), making a marker's block fails as
// when the system refuses one (ENOSPC: every block the system allows is
// made), so that a role running without its block can be tried. Read once.
inline const char *const RefusalVariable = "KOLVO_HOST_TEST_MARKER_REFUSAL";

// Makes a block of the markers' size under key that stands there nowhere
// yet, of mode; its id, or -1 with errno set (EEXIST: one stands there).
int make(int key, int mode);
// The block under key; false when none stands there or it cannot be read.
bool find(int key, Block &block);
// A block stands under one of the keys; with oursOnly, one of this user's.
bool anyStands(const std::vector<int> &keys, bool oursOnly);
// Takes the key away at once; whoever still attaches the block keeps its
// memory until it lets go.
void remove(int id);
// Lets go of a block attached at at; whoever lets go last of one of this
// user's blocks removes it: its owner has gone (an owner stays attached
// while it lives).
void detachLast(int id, const void *at);

// Watches the blocks under the keys (with oursOnly, this user's alone; those
// of the markers' size) for up to ms, in steps of pollMs; true as soon as
// one of them beats. stopRequested, when given, is asked at every step and
// a stop gives false at once. Lets go of them as detachLast does.
bool anyBeats(const std::vector<int> &keys, bool oursOnly, int ms, int pollMs,
              const std::function<bool()> &stopRequested);
// Writes the layout with value into an attached block of the markers' size,
// beats in it every intervalMs (checked every pollMs) until stopRequested,
// then clears the beat. Letting go is the caller's.
void beatUntilStop(char *block, qint32 value, int intervalMs, int pollMs,
                   const std::function<bool()> &stopRequested);

} // namespace kolvo::beatblocks
