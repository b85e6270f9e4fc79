// What any local user could do to the markers without running a service:
// the other-user tests start this under a second user id.
//
//   kolvo-marker-squatter [--mode=OCTAL] ITEM...
//   kolvo-marker-squatter --seen=PID
//
// An ITEM that is a path is a key file, made as Qt would key a block from it,
// with a block under that file's key; "sem:" and a path is such a key file
// with a semaphore of value 0 under its key, as Qt would lock a block with,
// that a lock would wait on for ever; "fnv:" and a key in hexadecimal is every
// key that the user markers' former keying (the FNV hash of the number, the
// user and the name with the slot's byte mixed in last, folded to 24 bits
// under the tag 'k') could give the other slots of the user's marker whose
// first slot has that key, a block under each key where none stands yet;
// any other ITEM is a key in hexadecimal.
// Each block is a marker-sized one of mode 0644 (or --mode) that never beats:
// the first, third, ... are never written, the others hold a beat that never
// changes. Key files are of mode 0644, semaphores of --mode. What is made
// stays when this program ends; the key of every block made is written to
// stdout, one a line. Exit code 0 when every item was made, else 1.
//
// --seen=PID writes the keys of the user markers' blocks (tag 'k') that the
// process PID made, as the kernel's list that every user may read shows them,
// one a line in hexadecimal. Exit code 0 when there was one, else 1.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

constexpr int BlockSize = 16;
constexpr int DefaultMode = 0644;
constexpr int QtKeyProject = 'Q';
constexpr std::int32_t MarkerValue = 70511;
constexpr std::int64_t FrozenBeat = 4242;

constexpr std::uint32_t UserKeyTag = 'k';
constexpr std::uint32_t FnvPrime = 16777619u;
constexpr int UserSlots = 4;

bool makeBlock(key_t key, int mode, bool written)
{
    const int id = ::shmget(key, BlockSize, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0) {
        std::perror("shmget");
        return false;
    }
    std::printf("%x\n", unsigned(key));
    if (!written)
        return true;
    void *at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        std::perror("shmat");
        return false;
    }
    char *block = static_cast<char *>(at);
    const std::int32_t size = BlockSize;
    std::memcpy(block, &size, sizeof(size));
    std::memcpy(block + 4, &MarkerValue, sizeof(MarkerValue));
    std::memcpy(block + 8, &FrozenBeat, sizeof(FrozenBeat));
    ::shmdt(at);
    return true;
}

bool makeSemaphore(key_t key, int mode)
{
    const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0 || ::semctl(id, 0, SETVAL, 0) != 0) {
        std::perror("semget");
        return false;
    }
    return true;
}

key_t keyFileKey(const char *path)
{
    const int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path);
        return -1;
    }
    ::close(fd);
    return ::ftok(path, QtKeyProject);
}

// The kernel's list: a header line, then per block "key shmid perms size
// cpid lpid nattch uid gid cuid cgid ...".
int printSeen(long pid)
{
    std::FILE *list = std::fopen("/proc/sysvipc/shm", "r");
    if (!list) {
        std::perror("/proc/sysvipc/shm");
        return 1;
    }
    char line[512];
    int seen = 0;
    bool header = true;
    while (std::fgets(line, sizeof line, list)) {
        if (header) {
            header = false;
            continue;
        }
        long long key = 0;
        long shmid = 0, perms = 0, size = 0, cpid = 0;
        if (std::sscanf(line, "%lld %ld %lo %ld %ld", &key, &shmid, &perms, &size, &cpid) != 5)
            continue;
        if (cpid == pid && (std::uint32_t(key) >> 24) == UserKeyTag) {
            std::printf("%x\n", unsigned(std::uint32_t(key)));
            ++seen;
        }
    }
    std::fclose(list);
    return seen > 0 ? 0 : 1;
}

// The inverse of an odd number modulo 2^32.
std::uint32_t inverse(std::uint32_t odd)
{
    std::uint32_t x = odd;
    for (int i = 0; i < 5; ++i)
        x *= 2u - odd * x;
    return x;
}

// Undoes the fold and the last mixing step for each of the 256 values of the
// byte the fold dropped, then mixes each other slot's byte in its place.
std::set<std::uint32_t> fnvCandidates(std::uint32_t seen)
{
    const std::uint32_t low = seen & 0xFFFFFFu;
    const std::uint32_t undo = inverse(FnvPrime);
    std::set<std::uint32_t> keys;
    for (std::uint32_t top = 0; top < 256; ++top) {
        const std::uint32_t hash = (top << 24) | ((low ^ top) & 0xFFFFFFu);
        const std::uint32_t before = hash * undo; // with slot 0's byte, 0, mixed in
        for (std::uint32_t slot = 1; slot < UserSlots; ++slot) {
            const std::uint32_t other = (before ^ slot) * FnvPrime;
            keys.insert((UserKeyTag << 24) | ((other ^ (other >> 24)) & 0xFFFFFFu));
        }
    }
    keys.erase(seen);
    return keys;
}

// Blocks under the candidates where none stands yet (a block there is some
// other user's, or the marker's own).
bool makeCandidates(std::uint32_t seen, int mode)
{
    for (const std::uint32_t key : fnvCandidates(seen)) {
        if (!makeBlock(key_t(key), mode, false) && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    constexpr char ModeOption[] = "--mode=";
    constexpr char SemaphorePrefix[] = "sem:";
    constexpr char SeenOption[] = "--seen=";
    constexpr char FnvPrefix[] = "fnv:";
    if (argc == 2 && std::strncmp(argv[1], SeenOption, sizeof SeenOption - 1) == 0)
        return printSeen(std::strtol(argv[1] + sizeof SeenOption - 1, nullptr, 10));
    int mode = DefaultMode;
    int first = 1;
    if (argc > 1 && std::strncmp(argv[1], ModeOption, sizeof ModeOption - 1) == 0) {
        mode = int(std::strtoul(argv[1] + sizeof ModeOption - 1, nullptr, 8)) & 0777;
        first = 2;
    }
    // Key files are made with exactly their mode, whatever the umask says.
    ::umask(0);
    bool ok = argc > first;
    for (int i = first; i < argc; ++i) {
        const char *item = argv[i];
        if (std::strncmp(item, SemaphorePrefix, sizeof SemaphorePrefix - 1) == 0) {
            const key_t key = keyFileKey(item + sizeof SemaphorePrefix - 1);
            ok = key != -1 && makeSemaphore(key, mode) && ok;
            continue;
        }
        if (std::strncmp(item, FnvPrefix, sizeof FnvPrefix - 1) == 0) {
            ok = makeCandidates(std::uint32_t(std::strtoul(item + sizeof FnvPrefix - 1, nullptr, 16)), mode) && ok;
            continue;
        }
        const key_t key = item[0] == '/' ? keyFileKey(item) : key_t(std::strtoul(item, nullptr, 16));
        ok = key != -1 && makeBlock(key, mode, (i - first) % 2 == 1) && ok;
    }
    return ok ? 0 : 1;
}
