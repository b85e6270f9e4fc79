#include "test_env.h"

#include "common/app_instance_thread.h"
#include "common/global_service_marker.h"
#include "common/local_endpoint.h"
#include "common/user_marker.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QHostAddress>

#include <cstdlib>
#include <random>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kolvo::test {

namespace {
QString randomSuffix(int n)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::uniform_int_distribution<int> pick(0, 35);
    QString s;
    for (int i = 0; i < n; ++i)
        s.append(QLatin1Char(alphabet[pick(rd)]));
    return s;
}
// Removes the System V blocks and semaphores keyed, as Qt keys them, from the
// key files in folder: what tests that play another local user leave there.
// Their keys come from the key files' inode numbers, which later test folders
// reuse.
void removeLeftoverIpc(const QString &folder)
{
    const QDir dir(folder);
    const auto files = dir.entryInfoList({QStringLiteral("qipc_*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &file : files) {
        const key_t key = ::ftok(QFile::encodeName(file.absoluteFilePath()).constData(), 'Q');
        if (key == -1)
            continue;
        if (file.fileName().startsWith(QLatin1String("qipc_sharedmemory_"))) {
            const int id = ::shmget(key, 0, 0);
            shmid_ds info = {};
            if (id >= 0 && ::shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch == 0)
                ::shmctl(id, IPC_RMID, nullptr);
        } else if (file.fileName().startsWith(QLatin1String("qipc_systemsem_"))) {
            const int id = ::semget(key, 1, 0);
            if (id >= 0)
                ::semctl(id, 0, IPC_RMID);
        }
    }
}

// The global service marker's blocks in a test's own place go with the test,
// whoever made them and whether or not a role still holds one.
void removeMarkerBlocks(const QByteArray &place)
{
    for (int slot = 0; slot < TGlobalServiceMarker::Slots; ++slot) {
        const int id = ::shmget(key_t(TGlobalServiceMarker::systemKey(slot, place)), 0, 0);
        if (id >= 0)
            ::shmctl(id, IPC_RMID, nullptr);
    }
}

// The blocks of the roles' own markers whose keys come from a test's runtime
// folder go with it: a killed role leaves them, and nothing computes their
// keys again.
void removeUserMarkerBlocks(const QString &folder, const QString &user)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return;
    const QByteArray secret = TUserMarker::secret(folder, st.st_uid);
    if (secret.isEmpty())
        return;
    for (const QString &prefix :
         {TAppInstanceThread::Mutex_Kolvo_User_Agent, TAppInstanceThread::Mutex_Kolvo_User_Config}) {
        const QString name = TAppInstanceThread::correctMutexName(prefix + user);
        for (int slot = 0; slot < TUserMarker::Slots; ++slot) {
            const int id = ::shmget(key_t(TUserMarker::systemKey(name, slot, secret, st.st_uid)), 0, 0);
            if (id >= 0)
                ::shmctl(id, IPC_RMID, nullptr);
        }
    }
}

// Binds a TCP socket to a free port on 127.0.0.1 (and the same port on ::1
// where it can) without listening: the port stays taken, and connects to
// it are refused. Without SO_REUSEADDR no other socket can share it.
void reserveClosedPort(std::vector<int> &fds, std::vector<quint16> &ports)
{
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v4 < 0)
        return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(v4, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        ::close(v4);
        return;
    }
    fds.push_back(v4);
    ports.push_back(ntohs(sa.sin_port));
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 < 0)
        return;
    const int one = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_loopback;
    sa6.sin6_port = sa.sin_port;
    if (::bind(v6, reinterpret_cast<sockaddr *>(&sa6), sizeof sa6) == 0)
        fds.push_back(v6);
    else
        ::close(v6);
}

} // namespace

IsolatedEnv::IsolatedEnv()
{
    QByteArray templ("/tmp/kt-XXXXXX");
    if (!::mkdtemp(templ.data()))
        std::abort();
    fRoot = QString::fromLatin1(templ);
    for (const QString &sub : {home(), dataHome(), runtimeDir(), tempDir()}) {
        QDir().mkpath(sub);
        ::chmod(QFile::encodeName(sub).constData(), 0700);
    }
    fUser = QStringLiteral("kt") + randomSuffix(8);
    for (int i = 0; i < 2; ++i)
        reserveClosedPort(fClosedFds, fClosedPorts);
}

QString IsolatedEnv::closedIdPorts() const
{
    QStringList ports;
    for (quint16 p : fClosedPorts)
        ports.append(QString::number(p));
    return ports.join(QLatin1Char(','));
}

IsolatedEnv::~IsolatedEnv()
{
    for (int fd : fClosedFds)
        ::close(fd);
    if (fApplied) {
        for (const auto &kv : fSaved) {
            if (kv.second.isNull())
                qunsetenv(kv.first.constData());
            else
                qputenv(kv.first.constData(), kv.second);
        }
    }
    removeLeftoverIpc(tempDir());
    removeMarkerBlocks(markerPlace().toUtf8());
    // Roles started without XDG_RUNTIME_DIR keep their markers' number in
    // the home folder's fallback.
    removeUserMarkerBlocks(runtimeDir() + QLatin1Char('/') + QLatin1String(TLocalEndpoint::RuntimeSubfolder), fUser);
    removeUserMarkerBlocks(home() + QLatin1Char('/') + QLatin1String(TLocalEndpoint::HomeSubfolder), fUser);
    QDir(fRoot).removeRecursively();
}

QProcessEnvironment IsolatedEnv::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    env.insert(QStringLiteral("TMPDIR"), tempDir());
    env.insert(QString::fromLatin1(TLocalEndpoint::UserRuntimeBaseVariable), userRuntimeBase());
    env.insert(QStringLiteral("USER"), fUser);
    env.insert(QString::fromLatin1(TGlobalServiceMarker::PlaceVariable), markerPlace());
    env.insert(QStringLiteral("KOLVO_HOST_NO_DIALOGS"), QStringLiteral("1"));
    env.insert(QStringLiteral("KOLVO_HOST_TEST_ID_PORTS"), closedIdPorts());
    // Role processes exit with Qt's process-lifetime allocations still held;
    // leak reports there would only turn every exit code into a failure.
    if (!env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

void IsolatedEnv::applyToThisProcess()
{
    const QProcessEnvironment env = environment();
    for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "USER",
                             "KOLVO_HOST_NO_DIALOGS", TGlobalServiceMarker::PlaceVariable,
                             TLocalEndpoint::UserRuntimeBaseVariable}) {
        if (!fSaved.count(name))
            fSaved[name] = qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray();
        qputenv(name, env.value(QString::fromLatin1(name)).toLocal8Bit());
    }
    fApplied = true;
}

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QString hostExecutable()
{
    return QString::fromLocal8Bit(KOLVO_HOST_EXE);
}

QString hostExecutable(HostBuild build)
{
    return build == HostBuild::Release ? QString::fromLocal8Bit(KOLVO_HOST_RELEASE_EXE) : hostExecutable();
}

std::string hostBuildName(const ::testing::TestParamInfo<HostBuild> &info)
{
    return info.param == HostBuild::Release ? "Release" : "Sanitizer";
}

void PrintTo(HostBuild build, std::ostream *out)
{
    *out << (build == HostBuild::Release ? "release build" : "sanitizer build");
}

RoleProcess::~RoleProcess()
{
    if (fProcess && fProcess->state() != QProcess::NotRunning) {
        fProcess->kill();
        fProcess->waitForFinished(5000);
    }
}

bool RoleProcess::start(const QStringList &args, const QProcessEnvironment &env)
{
    fProcess = std::make_unique<QProcess>();
    fProcess->setProcessEnvironment(env);
    if (!fErrorFile.isEmpty())
        fProcess->setStandardErrorFile(fErrorFile);
    fProcess->start(fExecutable.isEmpty() ? hostExecutable() : fExecutable, args);
    return fProcess->waitForStarted(10000);
}

bool RoleProcess::waitForExit(int ms)
{
    if (!fProcess)
        return true;
    if (fProcess->state() == QProcess::NotRunning)
        return true;
    return fProcess->waitForFinished(ms);
}

bool RoleProcess::isRunning() const
{
    return fProcess && fProcess->state() != QProcess::NotRunning;
}

void RoleProcess::terminate()
{
    if (isRunning())
        ::kill(static_cast<pid_t>(fProcess->processId()), SIGTERM);
}

void RoleProcess::kill()
{
    if (isRunning()) {
        fProcess->kill();
        fProcess->waitForFinished(5000);
    }
}

int RoleProcess::exitCode() const
{
    return fProcess ? fProcess->exitCode() : -1;
}

bool RoleProcess::crashed() const
{
    return fProcess && fProcess->exitStatus() == QProcess::CrashExit;
}

qint64 RoleProcess::pid() const
{
    return fProcess ? fProcess->processId() : 0;
}

QString RoleProcess::standardError()
{
    if (!fErrorFile.isEmpty()) {
        QFile file(fErrorFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }
    if (fProcess)
        fErr += fProcess->readAllStandardError();
    return QString::fromLocal8Bit(fErr);
}

QString RoleProcess::standardOutput()
{
    if (fProcess)
        fOut += fProcess->readAllStandardOutput();
    return QString::fromLocal8Bit(fOut);
}

qint64 procStatusValue(qint64 pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 peakResidentKb(qint64 pid)
{
    return procStatusValue(pid, "VmHWM:");
}

qint64 residentKb(qint64 pid)
{
    return procStatusValue(pid, "VmRSS:");
}

QProcessEnvironment noQuarantineEnvironment()
{
    // Each thread's own quarantine goes too (1 MiB a thread by default, so
    // a service with hundreds of connection threads would hold hundreds of
    // MiB of freed blocks), and free pages go back to the system.
    QProcessEnvironment env;
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               QStringLiteral("detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                              "allocator_release_to_os_interval_ms=100"));
    return env;
}

} // namespace kolvo::test
