// What any local user could do to the global service marker without running
// a service: the other-user test starts this under a second user id.
//
//   kolvo-marker-squatter ITEM...
//
// An ITEM that is a path is a key file, made as Qt would key a block from it,
// with a block under that file's key; any other ITEM is a key in hexadecimal.
// Each block is a marker-sized one of mode 0644 that never beats: the first,
// third, ... are never written, the others hold a beat that never changes.
// The blocks stay when this program ends. Exit code 0 when every item was
// made, else 1.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int BlockSize = 16;
constexpr int BlockMode = 0644;
constexpr int QtKeyProject = 'Q';
constexpr std::int32_t MarkerValue = 70511;
constexpr std::int64_t FrozenBeat = 4242;

bool makeBlock(key_t key, bool written)
{
    const int id = ::shmget(key, BlockSize, IPC_CREAT | IPC_EXCL | BlockMode);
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

} // namespace

int main(int argc, char **argv)
{
    bool ok = argc > 1;
    for (int i = 1; i < argc; ++i) {
        const char *item = argv[i];
        key_t key = -1;
        if (item[0] == '/') {
            const int fd = ::open(item, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(item);
                ok = false;
                continue;
            }
            ::close(fd);
            key = ::ftok(item, QtKeyProject);
        } else {
            key = key_t(std::strtoul(item, nullptr, 16));
        }
        ok = key != -1 && makeBlock(key, i % 2 == 0) && ok;
    }
    return ok ? 0 : 1;
}
