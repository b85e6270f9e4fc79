#pragma once
// A private virtual X server for one test: its own display number, a known
// screen size, and the power to make the display go away.

#include <string>
#include <sys/types.h>
#include <vector>

namespace kolvo::test {

class XvfbServer
{
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // False when Xvfb is missing or does not come up within a few seconds.
    // extraArguments follow the usual ones, so they can override them (a
    // later "-terminate" replaces "-noreset": the server ends once its last
    // client has gone).
    bool start(int width, int height, const std::vector<std::string> &extraArguments = {});
    // ":N".
    std::string displayName() const { return fDisplay; }
    // Ends the server and reaps it: politely, or at once (SIGKILL, as a
    // crash would) when hard is set.
    // With keepNumber the display number stays taken (its lock file names
    // this live process from before the kill until destruction), so clients
    // of the dead display never reach another test's new server.
    void kill(bool hard = false, bool keepNumber = false);

private:
    bool reserveNumber();

    pid_t fPid = -1;
    std::string fDisplay;
    std::string fReservedLock;
};

} // namespace kolvo::test
