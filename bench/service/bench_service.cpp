// Logons per second and command round trips per second against a running
// service over loopback, with one and with eight Viewers at once.
//
// The service is the built executable in a private folder under /tmp (its
// own HOME, data, runtime and temp folders, user and port), stopped when the
// program ends.

#include "host/host_opt.h"
#include "test_viewer.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

using namespace kolvo::viewer;

namespace {
const QString Password = QStringLiteral("bench password 7");

class BenchService
{
public:
    BenchService()
    {
        QByteArray templ("/tmp/kb-XXXXXX");
        if (!::mkdtemp(templ.data()))
            std::abort();
        fRoot = QString::fromLatin1(templ);
        for (const char *sub : {"/home", "/data", "/run", "/tmp"})
            QDir().mkpath(fRoot + QLatin1String(sub));
        QFile::setPermissions(fRoot + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        {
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
        env.insert("USER", "kbench" + QString::number(fPort));
        env.insert("KOLVO_HOST_NO_DIALOGS", "1");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        fProcess.setProcessEnvironment(env);
        fProcess.start(QStringLiteral(KOLVO_HOST_EXE), QStringList());
        fProcess.waitForStarted(10000);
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
    ~BenchService()
    {
        fProcess.terminate();
        if (!fProcess.waitForFinished(5000))
            fProcess.kill();
        fProcess.waitForFinished(5000);
        QDir(fRoot).removeRecursively();
    }
    quint16 port() const { return fPort; }

private:
    QString fRoot;
    quint16 fPort = 0;
    QProcess fProcess;
};

BenchService *gService = nullptr;

void BM_Logon(benchmark::State &state)
{
    Viewer v(QStringLiteral("127.0.0.1"), gService->port());
    for (auto _ : state) {
        const LogonResult r = v.logon(Viewer::newSessionId(), Password);
        if (!r.ok()) {
            state.SkipWithError("logon failed");
            break;
        }
    }
    state.counters["logons/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CommandRoundTrip(benchmark::State &state)
{
    Viewer v(QStringLiteral("127.0.0.1"), gService->port());
    const LogonResult r = v.logon(Viewer::newSessionId(), Password);
    if (!r.ok()) {
        state.SkipWithError("logon failed");
        return;
    }
    for (auto _ : state) {
        if (!v.command(r.session, 1, {QStringLiteral("ping")}).done) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.counters["commands/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Logon)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CommandRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    BenchService service;
    gService = &service;
    benchmark::RunSpecifiedBenchmarks();
    gService = nullptr;
    return 0;
}
