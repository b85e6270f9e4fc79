/*
 * Starts the service under test as a separate process and gives tests the helpers they use around
 * it. Its settings file is first written through the settings class, then optionally edited as raw
 * bytes, and only then is the process started with an environment built from the isolated folders,
 * the shortened logon delay and each test's extras. startService must run before viewer(),
 * logonOk() or the stderr helpers mean anything, since fPort and the process are set there.
 * TearDown stops whatever process is still running, and the failed-check counters parse all of the
 * service's stderr since its start.
 */
#include "service_fixture.h"

#include "host/records/host_opt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpSocket>

namespace kolvo::test {

void ServiceFixture::startService(const QProcessEnvironment &extra)
{
    // The port is chosen before anything is written, since the settings file carries it; a zero
    // port fails the test at once.
    fPort = freePort();
    ASSERT_NE(fPort, 0);
    ASSERT_TRUE(QDir().mkpath(fEnv.settingsDir()));
    const QString file = fEnv.settingsDir() + QStringLiteral("/host_settings.xml");
    {
        // Scoped so that this settings object is gone before the same file is reopened as raw
        // bytes below.
        THostOpt opt(file);
        opt.fGeneral.fPort = fPort;
        opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(Password);
        opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
        adjustSettings(opt);
        ASSERT_TRUE(opt.save(true));
    }
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const QByteArray written = f.readAll();
        QByteArray text = written;
        adjustSettingsText(text);
        // The file is rewritten only when the hook changed its bytes, so the default hook leaves
        // it exactly as the settings writer saved it.
        if (text != written) {
            ASSERT_TRUE(f.resize(0));
            ASSERT_EQ(f.write(text), text.size());
        }
    }
    const QProcessEnvironment env = serviceEnvironment(extra);
    // An empty fHostExe keeps the process's default executable; a set one must exist and be
    // executable, or the test fails here.
    if (!fHostExe.isEmpty()) {
        // A missing build is a failure: a skipped memory test would pass
        // without having measured what users run.
        ASSERT_TRUE(QFileInfo(fHostExe).isExecutable())
            << fHostExe.toStdString() << " is missing: build it with scripts/build.sh release kolvo-host";
        fService.setExecutable(fHostExe);
    }
    ASSERT_TRUE(fService.start({}, env));
    // Up when its certificate is stored (it listens before it stores it)
    // and it accepts a connection. The port is tried only once the file is
    // ready: every probe is a connection from this address, which the
    // service counts against its cap until it has let it go.
    const bool up = waitFor(
        [&] {
            THostOpt opt(file);
            opt.load();
            if (opt.fCertificate.fCertificate.isEmpty())
                return false;
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), fPort);
            if (!probe.waitForConnected(200))
                return false;
            // abort() drops the probe at once instead of closing it gracefully.
            probe.abort();
            return true;
        },
        ServiceUpMs);
    ASSERT_TRUE(up) << fService.standardError().toStdString();
}

QProcessEnvironment ServiceFixture::serviceEnvironment(const QProcessEnvironment &extra) const
{
    // Order matters: extra overrides the defaults, including the logon delay, and fUnsetVariables
    // are removed last, so they are absent even when the isolated environment or extra set them.
    QProcessEnvironment env = fEnv.environment();
    env.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QString::number(ThrottleBaseMs));
    for (const QString &k : extra.keys())
        env.insert(k, extra.value(k));
    for (const QString &k : fUnsetVariables)
        env.remove(k);
    return env;
}

void ServiceFixture::expectSecondStartRefused(const QProcessEnvironment &extra)
{
    // The second process uses the same executable choice and the same environment rule as
    // startService, so it sees the same folders as the running service.
    RoleProcess second;
    if (!fHostExe.isEmpty())
        second.setExecutable(fHostExe);
    ASSERT_TRUE(second.start({}, serviceEnvironment(extra)));
    // The test fails here if the second process is still running after RefusalMs.
    ASSERT_TRUE(second.waitForExit(RefusalMs)) << "not refused: " << second.standardError().toStdString();
    EXPECT_TRUE(second.standardError().contains(QStringLiteral("Is already running.")))
        << second.standardError().toStdString();
    EXPECT_TRUE(serviceAlive());
}

void ServiceFixture::TearDown()
{
    // terminate() asks for an exit first; kill() is used only when the process has not ended
    // within 5 s.
    if (fService.isRunning()) {
        fService.terminate();
        if (!fService.waitForExit(5000))
            fService.kill();
    }
}

// Each call without an id logs on with a fresh one. A failed logon marks the test failed but does
// not stop it, and whatever session the result holds is returned.
kolvo::viewer::Session ServiceFixture::logonOk(const QString &id)
{
    const kolvo::viewer::LogonResult r = viewer().logon(id, Password);
    EXPECT_TRUE(r.ok()) << r.error.toStdString();
    return r.session;
}

int ServiceFixture::failedChecksLogged()
{
    // The sum over all networks, so each matching line counts once.
    int all = 0;
    for (int n : failedChecksLoggedByNetwork())
        all += n;
    return all;
}

QMap<QString, int> ServiceFixture::failedChecksLoggedByNetwork()
{
    static const QRegularExpression line(QStringLiteral("password check from (\\S+) failed \\("));
    QMap<QString, int> byNetwork;
    for (auto it = line.globalMatch(serviceStderr()); it.hasNext();)
        ++byNetwork[it.next().captured(1)];
    return byNetwork;
}

} // namespace kolvo::test
