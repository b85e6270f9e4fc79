/*
 * Stores and recovers per-injector records of held X input in lock-guarded files. formatHeldInput
 * writes a header, a display line, key, button and lend lines, and an end line; parseHeldInput
 * accepts only text that reaches that end line after exactly one display line.
 * HeldInputFile::create makes a uniquely named file and holds an exclusive flock on it for the
 * object's life, write overwrites in place and then truncates, and the destructor unlinks.
 * takeLeftoverInput walks the folder: files it cannot lock feed live, and files it can lock feed
 * dead and stay locked until release decides whether they are deleted.
 */
#include "platform/held_input_record.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kolvo::platform {

namespace {

constexpr const char *kFilePrefix = "held-input-";
constexpr const char *kHeader = "kolvo-held-input 1";
constexpr const char *kDisplayWord = "display";
constexpr const char *kKeyWord = "key";
constexpr const char *kButtonWord = "button";
constexpr const char *kLendWord = "lend";
constexpr const char *kEndWord = "end";

// What X can name at all: keycodes are 8..255, buttons 1..255, keysyms 29 bits.
constexpr unsigned long kMinKeycode = 8;
constexpr unsigned long kMaxKeycode = 255;
constexpr unsigned long kMinButton = 1;
constexpr unsigned long kMaxButton = 255;
constexpr unsigned long kMaxKeysym = 0x1FFFFFFF;

// Attempts at a free file name (a name can be taken by a file that an ended
// process of the same pid left).
constexpr int kCreateAttempts = 16;

std::atomic<unsigned> gNextSerial{0};

// Plain decimal digits only, with no sign or blank, and leading zeros allowed: "008" gives 8,
// while "300" fails the keycode range and "" fails at once.
bool parseNumber(const std::string &text, unsigned long min, unsigned long max, unsigned long &value)
{
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<unsigned long>(c - '0');
    }
    if (result < min || result > max)
        return false;
    value = result;
    return true;
}

// Splits "word rest" at the first blank.
std::pair<std::string, std::string> splitWord(const std::string &line)
{
    // Splits at the first blank only: "lend 38 65" gives "lend" and "38 65"; a line with no blank
    // gives an empty rest, which parseNumber rejects.
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return {line, std::string()};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

// pread from explicit offsets, independent of the file position. It fails once the text passes the
// maximum, so a 65536-byte file is read but the 17th 4096-byte chunk of a longer one fails.
bool readWhole(int fd, std::string &text)
{
    text.clear();
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
        if (text.size() > kMaxHeldInputRecordBytes)
            return false;
    }
}

// A plain union; for a lent keycode already in into, insert keeps into's keysym.
void merge(HeldInput &into, const HeldInput &from)
{
    into.keys.insert(from.keys.begin(), from.keys.end());
    into.buttons.insert(from.buttons.begin(), from.buttons.end());
    into.lent.insert(from.lent.begin(), from.lent.end());
}

} // namespace

// Sets and the map iterate in ascending order, so the lines come out sorted by number.
std::string formatHeldInput(const HeldInput &input)
{
    std::ostringstream out;
    out << kHeader << '\n' << kDisplayWord << ' ' << input.display << '\n';
    for (unsigned key : input.keys)
        out << kKeyWord << ' ' << key << '\n';
    for (unsigned button : input.buttons)
        out << kButtonWord << ' ' << button << '\n';
    for (const auto &[code, keysym] : input.lent)
        out << kLendWord << ' ' << code << ' ' << keysym << '\n';
    out << kEndWord << '\n';
    return out.str();
}

// input is only assigned on success and stays untouched on any failure.
bool parseHeldInput(const std::string &text, HeldInput &input)
{
    if (text.size() > kMaxHeldInputRecordBytes)
        return false;
    HeldInput result;
    std::size_t at = 0;
    bool first = true;
    bool haveDisplay = false;
    while (at < text.size()) {
        const std::size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            return false; // cut off
        const std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (first) {
            if (line != kHeader)
                return false;
            first = false;
            continue;
        }
        const auto [word, rest] = splitWord(line);
        unsigned long value = 0;
        // Anything after the end line is ignored, which is how the old tail left by a shorter
        // rewrite is skipped.
        if (word == kEndWord && rest.empty()) {
            // A shorter record written over a longer one ends here.
            if (!haveDisplay)
                return false;
            input = std::move(result);
            return true;
        } else if (word == kDisplayWord && !haveDisplay) {
            result.display = rest;
            haveDisplay = true;
        } else if (word == kKeyWord && parseNumber(rest, kMinKeycode, kMaxKeycode, value)) {
            result.keys.insert(static_cast<unsigned>(value));
        } else if (word == kButtonWord && parseNumber(rest, kMinButton, kMaxButton, value)) {
            result.buttons.insert(static_cast<unsigned>(value));
        } else if (word == kLendWord) {
            const auto [codeText, keysymText] = splitWord(rest);
            unsigned long keysym = 0;
            if (!parseNumber(codeText, kMinKeycode, kMaxKeycode, value)
                || !parseNumber(keysymText, 1, kMaxKeysym, keysym))
                return false;
            // A repeated lend of the same keycode keeps the last keysym.
            result.lent[static_cast<unsigned>(value)] = keysym;
        } else {
            return false;
        }
    }
    // The text ran out without an end line; this includes empty text.
    return false;
}

HeldInputFile::HeldInputFile(std::string path, int fd)
    : fPath(std::move(path))
    , fFd(fd)
{
}

std::unique_ptr<HeldInputFile> HeldInputFile::create(const std::string &folder)
{
    if (folder.empty())
        return nullptr;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // Pid plus a process-wide atomic serial, so threads of one process never race for a name;
        // EEXIST moves on to the next serial, and any other open error gives up.
        const std::string path = folder + "/" + kFilePrefix + std::to_string(::getpid()) + "-"
                                 + std::to_string(gNextSerial++);
        // O_EXCL with O_NOFOLLOW never reuses an existing file and never follows a link.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        // Until its first write the file is empty, which readers take for
        // one that is being made.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::unlink(path.c_str());
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<HeldInputFile>(new HeldInputFile(path, fd));
    }
    return nullptr;
}

HeldInputFile::~HeldInputFile()
{
    ::unlink(fPath.c_str());
    ::close(fFd);
}

bool HeldInputFile::write(const HeldInput &input)
{
    // Written over the old text and then cut, so the file is never empty or
    // half a record: a kill in between leaves the new record and the old
    // one's tail, which the reader stops before.
    const std::string text = formatHeldInput(input);
    std::size_t done = 0;
    while (done < text.size()) {
        // Writes from offset 0 over whatever is there and retries on EINTR.
        const ssize_t n = ::pwrite(fFd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    // fSize tracks the last text length: writing 40 bytes over 60 leaves bytes 40 to 59 until
    // ftruncate cuts them.
    if (text.size() >= fSize) {
        fSize = text.size();
        return true;
    }
    fSize = text.size();
    return ::ftruncate(fFd, static_cast<off_t>(text.size())) == 0;
}

bool takeLeftoverInput(const std::string &folder, const std::string &display, const LeftoverRelease &release)
{
    DIR *dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!dir)
        return false;
    HeldInput dead;
    HeldInput live;
    dead.display = live.display = display;
    std::vector<std::pair<std::string, int>> deadFiles; // kept locked until released
    const std::string prefix = kFilePrefix;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string path = folder + "/" + name;
        // flock locks belong to the open descriptor, so files this process's own injectors locked
        // through other descriptors cannot be locked here and count as live.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        // Success means no living process holds the file.
        const bool ended = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        std::string text;
        HeldInput record;
        const bool readable = readWhole(fd, text) && parseHeldInput(text, record);
        // A live file counts only when it parses and names this display; one that fails to parse
        // may be mid-write and is just skipped.
        if (!ended) {
            if (readable && record.display == display)
                merge(live, record);
            ::close(fd);
            continue;
        }
        // Empty: being made right now. Unlinked since we opened it: another
        // reader has dealt with it.
        if (text.empty() || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        if (!readable) {
            ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        if (record.display != display) {
            ::close(fd);
            continue;
        }
        merge(dead, record);
        // The descriptor stays open to keep the lock, so another reader cannot claim the same file
        // before release decides.
        deadFiles.emplace_back(path, fd);
    }
    ::closedir(dir);
    // With no dead files, release is not called and the result is true; a null release counts as
    // failure.
    const bool released = deadFiles.empty() || (release && release(dead, live));
    for (const auto &[path, fd] : deadFiles) {
        // On failure each file is only closed, which drops its lock and leaves it for the next
        // try.
        if (released)
            ::unlink(path.c_str());
        ::close(fd);
    }
    return released;
}

} // namespace kolvo::platform
