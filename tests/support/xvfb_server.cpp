/*
 * Runs Xvfb as a child process that chooses its own display number and reports it through a pipe
 * (-displayfd), then stops and reaps it on request or at destruction. start forks, runs Xvfb with
 * the pipe's write end, and reads until a newline arrives or the time runs out. kill signals the
 * server, waits for a bounded time, then falls back to SIGKILL, and after a hard kill removes the
 * lock and socket files. With keepNumber, reserveNumber first swaps in a lock file naming this
 * test process, which the destructor unlinks.
 */
#include "xvfb_server.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace kolvo::test {

namespace {
// An X server comes up in well under a second at rest; a loaded machine may
// take many.
constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 3000;
}

XvfbServer::~XvfbServer()
{
    // A still-running server is stopped politely; removing the reserved lock afterwards frees the
    // display number again.
    kill();
    if (!fReservedLock.empty())
        ::unlink(fReservedLock.c_str());
}

bool XvfbServer::reserveNumber()
{
    // The name needs at least ":" and one digit: ":7" gives "/tmp/.X7-lock".
    if (fDisplay.size() < 2)
        return false;
    const std::string path = "/tmp/.X" + fDisplay.substr(1) + "-lock";
    const std::string temp = path + ".kolvo-test";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (fd < 0)
        return false;
    // The format X servers write and read: the pid in ten columns.
    char text[16];
    const int n = std::snprintf(text, sizeof(text), "%10d\n", static_cast<int>(::getpid()));
    // "%10d\n" yields eleven bytes; a short write leaves no lock in place and the reservation
    // fails.
    const bool written = n > 0 && ::write(fd, text, static_cast<std::size_t>(n)) == n;
    ::close(fd);
    // Replaces the server's own lock in one step: the number is never free.
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    fReservedLock = path;
    return true;
}

bool XvfbServer::start(int width, int height, const std::vector<std::string> &extraArguments)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fdText = std::to_string(fds[1]);
    std::vector<std::string> arguments = {"Xvfb", "-displayfd", fdText, "-screen", "0", screen,
                                          "-nolisten", "tcp", "-noreset", "-nocursor"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // The server must not outlive a test that crashed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(fds[0]);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
    }
    fPid = pid;
    ::close(fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // The number may arrive in several reads, so text keeps collecting until its newline shows up.
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd = {fds[0], POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // An interrupted poll retries with the remaining time recomputed.
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Without a newline (timeout, EOF or error), kill reaps the child already recorded in fPid.
    if (text.find('\n') == std::string::npos) {
        kill();
        return false;
    }
    fDisplay = ":" + text.substr(0, text.find('\n'));
    return true;
}

void XvfbServer::kill(bool hard, bool keepNumber)
{
    if (fPid <= 0)
        return;
    // The reservation happens before the signal, so the lock names this process before the server
    // ends.
    const bool reserved = keepNumber && reserveNumber();
    ::kill(fPid, hard ? SIGKILL : SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    // Polls every 10 ms; past kStopTimeoutMs it escalates to SIGKILL and a blocking wait.
    while (::waitpid(fPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    fPid = -1;
    if (hard && fDisplay.size() > 1) {
        // What a server that ended politely would have removed itself.
        const std::string number = fDisplay.substr(1);
        if (!reserved)
            ::unlink(("/tmp/.X" + number + "-lock").c_str());
        ::unlink(("/tmp/.X11-unix/X" + number).c_str());
    }
}

} // namespace kolvo::test
