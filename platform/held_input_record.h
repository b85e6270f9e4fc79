#pragma once
// The record of what one input injector holds down and lends on a display,
// kept in a file of its own in the per-user runtime folder. The X server
// keeps keys and buttons that a killed client pressed down, and keysyms it
// put on spare keycodes; the record lets the next process let go of exactly
// those. Each file is locked by its injector for as long as it lives, so a
// file that can be locked belongs to a process that has ended.
// A HeldInputFile belongs to the thread of its injector.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace kolvo::platform {

// Longest record file that is read; a longer one is not a record.
constexpr std::size_t kMaxHeldInputRecordBytes = 64 * 1024;

struct HeldInput
{
    std::string display;
    std::set<unsigned> keys;    // keycodes down
    std::set<unsigned> buttons; // button numbers down
    std::map<unsigned, unsigned long> lent; // spare keycode -> keysym put on it

    bool holdsNothing() const { return keys.empty() && buttons.empty() && lent.empty(); }
};

// The record's text form.
std::string formatHeldInput(const HeldInput &input);
// False for anything but a whole record (a cut-off or foreign text).
bool parseHeldInput(const std::string &text, HeldInput &input);

class HeldInputFile
{
public:
    // A new record file in folder, locked for the lifetime of the object;
    // null when it cannot be made.
    static std::unique_ptr<HeldInputFile> create(const std::string &folder);
    // Removes the file: an injector that ends cleanly has let go of all.
    ~HeldInputFile();
    HeldInputFile(const HeldInputFile &) = delete;
    HeldInputFile &operator=(const HeldInputFile &) = delete;

    bool write(const HeldInput &input);
    const std::string &path() const { return fPath; }

private:
    HeldInputFile(std::string path, int fd);

    std::string fPath;
    int fFd;
    std::size_t fSize = 0; // of the text in the file
};

// Hands the records that ended processes left for display to release: all
// of them together as dead, and what live injectors on the display hold as
// live (never to be released). The dead records are removed when release
// returns true (false: the display could not be reached, they stay for the
// next try). Records of other displays stay; unreadable ones of ended
// processes are removed. False when the folder cannot be read or release
// failed.
using LeftoverRelease = std::function<bool(const HeldInput &dead, const HeldInput &live)>;
bool takeLeftoverInput(const std::string &folder, const std::string &display, const LeftoverRelease &release);

} // namespace kolvo::platform
