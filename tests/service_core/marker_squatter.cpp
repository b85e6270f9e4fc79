// What any local user could do to the markers without running a service:
// the other-user tests start this under a second user id.
//
//   kolvo-marker-squatter [--mode=OCTAL] ITEM...
//
// An ITEM that is a path is a key file, made as Qt would key a block from it,
// with a block under that file's key; "sem:" and a path is such a key file
// with a semaphore of value 0 under its key, as Qt would lock a block with,
// that a lock would wait on for ever; any other ITEM is a key in hexadecimal.
// Each block is a marker-sized one of mode 0644 (or --mode) that never beats:
// the first, third, ... are never written, the others hold a beat that never
// changes. Key files are of mode 0644, semaphores of --mode. What is made
// stays when this program ends. Exit code 0 when every item was made, else 1.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int BlockSize = 16;
constexpr int DefaultMode = 0644;
constexpr int QtKeyProject = 'Q';
constexpr std::int32_t MarkerValue = 70511;
constexpr std::int64_t FrozenBeat = 4242;

bool makeBlock(key_t key, int mode, bool written)
{
    const int id = ::shmget(key, BlockSize, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0) {
        std::perror("shmget");
        return false;
    }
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

} // namespace

int main(int argc, char **argv)
{
    constexpr char ModeOption[] = "--mode=";
    constexpr char SemaphorePrefix[] = "sem:";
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
        const key_t key = item[0] == '/' ? keyFileKey(item) : key_t(std::strtoul(item, nullptr, 16));
        ok = key != -1 && makeBlock(key, mode, (i - first) % 2 == 1) && ok;
    }
    return ok ? 0 : 1;
}
