/*
 * Starts the built service executable in a private folder made by mkdtemp, with its own HOME, XDG
 * folders, user name and loopback port, and stops it and deletes that folder when the BenchService
 * goes. The constructor writes a host settings file with the port and a single-password logon
 * before it starts the process. It then polls until the port accepts connections and the service
 * has put a certificate into that file. Two free helpers read a process's CPU time and resident
 * size from /proc.
 */
#include "bench_service_process.h"

#include "host/records/host_opt.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cstdlib>
#include <unistd.h>

BenchService::BenchService(const QProcessEnvironment &extra)
{
    // mkdtemp overwrites the trailing XXXXXX in place, so templ then holds the created folder's
    // path; without a folder there is nowhere to run the service, hence the abort.
    QByteArray templ("/tmp/kb-XXXXXX");
    if (!::mkdtemp(templ.data()))
        std::abort();
    fRoot = QString::fromLatin1(templ);
    for (const char *sub : {"/home", "/data", "/run", "/tmp"})
        QDir().mkpath(fRoot + QLatin1String(sub));
    // XDG runtime folders are expected to be readable, writable and searchable by their owner only
    // (0700).
    QFile::setPermissions(fRoot + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        // Listening on port 0 lets the system pick a free port; the probe closes at the end of
        // this scope, which frees the port for the service to bind.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        fPort = probe.serverPort();
    }
    const QString folder = fRoot + "/data/Kolvo Host";
    QDir().mkpath(folder);
    THostOpt opt(folder + "/host_settings.xml");
    opt.fGeneral.fPort = fPort;
    opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(Password);
    opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
    opt.save(true);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", fRoot + "/home");
    env.insert("XDG_DATA_HOME", fRoot + "/data");
    env.insert("XDG_CONFIG_HOME", fRoot + "/home/.config");
    env.insert("XDG_RUNTIME_DIR", fRoot + "/run");
    env.insert("TMPDIR", fRoot + "/tmp");
    // getCurrentUserName takes USER first, so putting the port into it gives concurrent
    // BenchServices different marker and endpoint names.
    env.insert("USER", "kbench" + QString::number(fPort));
    env.insert("KOLVO_HOST_NO_DIALOGS", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // These inserts come after the defaults, so extra can override them; a value "{root}/x"
    // becomes fRoot + "/x".
    for (const QString &k : extra.keys())
        env.insert(k, QString(extra.value(k)).replace(QLatin1String("{root}"), fRoot));
    fProcess.setProcessEnvironment(env);
    fProcess.start(QStringLiteral(KOLVO_HOST_EXE), QStringList());
    fProcess.waitForStarted(10000);
    // The service counts as ready only when the port accepts and a certificate has been written
    // into the settings file. Each try takes up to 200 ms to connect plus a 100 ms pause, so 300
    // tries last at most about 90 s.
    for (int i = 0; i < 300; ++i) {
        THostOpt check(folder + "/host_settings.xml");
        check.load();
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), fPort);
        if (s.waitForConnected(200) && !check.fCertificate.fCertificate.isEmpty())
            break;
        QThread::msleep(100);
    }
}

BenchService::~BenchService()
{
    // On Unix, terminate sends SIGTERM. kill follows only if the process has not exited within 5
    // s, and the last wait reaps it before its folder is removed.
    fProcess.terminate();
    if (!fProcess.waitForFinished(5000))
        fProcess.kill();
    fProcess.waitForFinished(5000);
    QDir(fRoot).removeRecursively();
}

double processCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may itself hold spaces, so splitting starts two bytes past
    // the last ')'. The fields then begin at state, which puts utime at index 11 and stime at
    // index 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    // Clock ticks become ms: with 250 ticks at 100 ticks per second, this gives 2500 ms.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

qint64 processResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}
