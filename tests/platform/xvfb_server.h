#pragma once
// A private virtual X server for one test: its own display number, a known
// screen size, and the power to make the display go away.

#include <string>
#include <sys/types.h>

namespace kolvo::test {

class XvfbServer
{
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // False when Xvfb is missing or does not come up within a few seconds.
    bool start(int width, int height);
    // ":N".
    std::string displayName() const { return fDisplay; }
    // Ends the server and reaps it: politely, or at once (SIGKILL, as a
    // crash would) when hard is set.
    void kill(bool hard = false);
    // After a kill, keeps the display number from being taken by another
    // test's server (a lock file naming this live process) until destruction,
    // so that clients of the dead display never reach a stranger's.
    bool reserveNumber();

private:
    pid_t fPid = -1;
    std::string fDisplay;
    std::string fReservedLock;
};

} // namespace kolvo::test
