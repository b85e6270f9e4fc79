#pragma once
// Isolation for tests that start roles or touch per-user state: each test gets
// its own short folder under /tmp holding HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR
// and TMPDIR, its own USER, its own place for the global service marker and a
// free port, so markers, endpoints, ports and settings never meet another
// test's or a real user's.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kolvo::test {

class IsolatedEnv
{
public:
    IsolatedEnv();
    ~IsolatedEnv();
    IsolatedEnv(const IsolatedEnv &) = delete;
    IsolatedEnv &operator=(const IsolatedEnv &) = delete;

    QString root() const { return fRoot; }
    QString home() const { return fRoot + QStringLiteral("/home"); }
    QString dataHome() const { return fRoot + QStringLiteral("/data"); }
    QString runtimeDir() const { return fRoot + QStringLiteral("/run"); }
    QString tempDir() const { return fRoot + QStringLiteral("/tmp"); }
    // Stands in for /run/user: not made, so roles started without
    // XDG_RUNTIME_DIR meet in HOME unless a test makes <this>/<uid>.
    QString userRuntimeBase() const { return fRoot + QStringLiteral("/run-user"); }
    QString user() const { return fUser; }
    // The global service marker's place (KOLVO_HOST_TEST_MARKER_PLACE): unique
    // while the folder stands. Its blocks are removed with the folder.
    QString markerPlace() const { return fRoot; }
    // The folder where every role keeps "host_settings.xml".
    QString settingsDir() const { return dataHome() + QStringLiteral("/Kolvo Host"); }

    // Environment for a child role process.
    QProcessEnvironment environment() const;
    // Points this test process at the same folders and user (restored by the
    // destructor), for in-process checks of markers and endpoints.
    void applyToThisProcess();

    void setUser(const QString &user) { fUser = user; }

    // Two loopback ports held bound but never listening while this lives:
    // connects to them are refused. A service started in this folder dials
    // them on its default ID-server path (KOLVO_HOST_TEST_ID_PORTS) unless a
    // test names other ports, so no test reaches whatever listens on this
    // machine's real ID-server ports.
    QString closedIdPorts() const;

private:
    QString fRoot;
    QString fUser;
    std::vector<int> fClosedFds;
    std::vector<quint16> fClosedPorts;
    std::map<QByteArray, QByteArray> fSaved;
    bool fApplied = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
quint16 freePort();

// One running process of the built executable; killed when it goes out of scope.
class RoleProcess
{
public:
    RoleProcess() = default;
    ~RoleProcess();
    RoleProcess(const RoleProcess &) = delete;
    RoleProcess &operator=(const RoleProcess &) = delete;

    // Its stderr goes to that file from the next start on, so that a chatty
    // process never blocks on a full pipe that nobody reads.
    void setErrorFile(const QString &path) { fErrorFile = path; }
    // The executable of the next start (the sanitizer build's by default).
    void setExecutable(const QString &path) { fExecutable = path; }
    bool start(const QStringList &args, const QProcessEnvironment &env);
    // True when it ended within ms; then exitCode() and output are final.
    bool waitForExit(int ms);
    bool isRunning() const;
    void terminate(); // SIGTERM
    void kill();      // SIGKILL
    int exitCode() const;
    bool crashed() const;
    qint64 pid() const;
    QString standardError();
    QString standardOutput();

private:
    std::unique_ptr<QProcess> fProcess;
    QByteArray fErr;
    QByteArray fOut;
    QString fErrorFile;
    QString fExecutable;
};

// A field of /proc/<pid>/status as a number ("Threads:", "VmRSS:" in kB);
// -1 when it cannot be read.
qint64 procStatusValue(qint64 pid, const char *field);

// A process's peak resident memory so far (VmHWM in /proc), in kB; -1 when
// it cannot be read.
qint64 peakResidentKb(qint64 pid);

// A process's resident memory now (VmRSS in /proc), in kB; -1 when it
// cannot be read.
qint64 residentKb(qint64 pid);

// For a role whose memory a test measures: under AddressSanitizer freed
// blocks would otherwise wait in its quarantine, and the peak would show
// what was once held, not what is.
QProcessEnvironment noQuarantineEnvironment();

// Polls cond every 50 ms until it holds or ms pass.
template <typename Cond>
bool waitFor(Cond cond, int ms);

// Runs f in another thread while this thread keeps its events going (for
// code under test that needs the main thread's event loop); f's result.
template <typename F>
auto whilePumping(F f);

QString hostExecutable();

// The two builds of the executable that memory tests run: the sanitizer
// build the other tests use, and the release build that users run, whose
// allocator keeps what the sanitizer's gives back.
enum class HostBuild { Sanitizer, Release };
QString hostExecutable(HostBuild build);
// For INSTANTIATE_TEST_SUITE_P: both builds, named "Sanitizer" and "Release".
inline constexpr HostBuild BothHostBuilds[] = {HostBuild::Sanitizer, HostBuild::Release};
std::string hostBuildName(const ::testing::TestParamInfo<HostBuild> &info);
// So that ctest's names show the build, not the value's bytes.
void PrintTo(HostBuild build, std::ostream *out);

} // namespace kolvo::test

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <future>

template <typename Cond>
bool kolvo::test::waitFor(Cond cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

template <typename F>
auto kolvo::test::whilePumping(F f)
{
    auto done = std::async(std::launch::async, f);
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return done.get();
}
