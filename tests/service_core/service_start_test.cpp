// The service role with real processes: first start, settings file, listener,
// agent panel launch and stop.

#include "common/global_const.h"
#include "common/my_encryption.h"
#include "common/my_openssl_rsa.h"
#include "host/records/host_opt.h"
#include "process_tree.h"
#include "test_env.h"
#include "test_viewer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>

using kolvo::test::IsolatedEnv;
using kolvo::test::ProcessReaper;
using kolvo::test::RoleProcess;

namespace {

// Limits in milliseconds for a role's start and stop; every wait below gives up after one of them.
constexpr int StartMs = 20000;
constexpr int StopMs = 15000;

QString settingsFile(const IsolatedEnv &env)
{
    return env.settingsDir() + QStringLiteral("/host_settings.xml");
}

// Writes a settings file that holds the given port, the rest at defaults.
void writeSettings(const IsolatedEnv &env, quint16 port, const std::function<void(THostOpt &)> &more = {})
{
    // mkpath also creates missing parent folders; THostOpt is then built on the file path, and the
    // optional callback edits it before the save.
    QDir().mkpath(env.settingsDir());
    THostOpt opt(settingsFile(env));
    opt.fGeneral.fPort = port;
    if (more)
        more(opt);
    // ASSERT_TRUE in a void helper returns only from this helper, so the calling test keeps
    // running after a failed save.
    ASSERT_TRUE(opt.save(true));
}

// Registers the store key as every role's start does, so that the stored
// access password can be read back here.
void registerStoreKey()
{
    QByteArray key;
    QString error;
    // storeKey fills key or error; on false the test stops and prints the error text.
    ASSERT_TRUE(GlobalConst::storeKey(key, error)) << error.toStdString();
    TMyEncryption::initSimpleEncryption(TMyEncryption::Bytes(key.begin(), key.end()));
}

bool canConnect(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // Waits at most one second; the socket is a local, so each call is a fresh connection attempt.
    return socket.waitForConnected(1000);
}

// The agent panel that the service started ("-tray", "-ipc", id).
qint64 findPanel(qint64 servicePid, QString *id)
{
    qint64 found = 0;
    // Polls the service's children until one carries "-tray" or StartMs passes; found stays 0 when
    // no panel appears in time.
    kolvo::test::waitFor(
        [&] {
            for (const auto &child : kolvo::test::childProcesses(servicePid)) {
                const int at = child.arguments.indexOf(QStringLiteral("-tray"));
                if (at < 0)
                    continue;
                // The id is the second word after "-tray": for "-tray", "-ipc", "42", at points at
                // "-tray" and at + 2 at "42". With fewer words after it, id is left unchanged.
                if (id && child.arguments.size() > at + 2)
                    *id = child.arguments.at(at + 2);
                found = child.pid;
                return true;
            }
            return false;
        },
        StartMs);
    return found;
}

// The settings the service wrote once it has finished its start.
bool waitForStoredCertificate(const IsolatedEnv &env, THostOpt &opt)
{
    return kolvo::test::waitFor(
        [&] {
            // Reloads the file on every poll; a certificate is taken as the sign that the service
            // has saved its first-start settings, so opt holds them when this returns true.
            opt.load();
            return !opt.fCertificate.fCertificate.isEmpty();
        },
        StartMs);
}

} // namespace

// A first start on a file that holds only a port: the service must make a twelve-digit Relix ID, a
// four-digit agent password stored as a 128-hex-digit hash, and a certificate with private key. It
// must listen on the port, start a panel, and end that panel when it stops.
TEST(ServiceStart, FirstStartMakesIdentityListensLaunchesPanelAndStopsWithIt)
{
    // Registered before the service starts, so that agentPwd can decrypt what the service stores.
    registerStoreKey();
    IsolatedEnv env;
    ProcessReaper reaper;
    // freePort returns 0 when it finds no port, which the next assertion turns into a failure.
    const quint16 port = kolvo::test::freePort();
    ASSERT_NE(port, 0);
    writeSettings(env, port);

    RoleProcess service;
    ASSERT_TRUE(service.start({}, env.environment()));

    THostOpt opt(settingsFile(env));
    // On timeout the service's standard error is printed with the failure.
    ASSERT_TRUE(waitForStoredCertificate(env, opt)) << service.standardError().toStdString();
    EXPECT_TRUE(opt.fRelixSettings.fUseRelix);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{12}$")).match(opt.fRelixSettings.fRelixId).hasMatch())
        << opt.fRelixSettings.fRelixId.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{128}$")).match(opt.fSecurity.fPwdHash).hasMatch());
    const QString password = opt.fSecurity.agentPwd();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}$")).match(password).hasMatch());
    // The stored hash must be that of the decrypted password, so both came from the same generated
    // secret.
    EXPECT_EQ(opt.fSecurity.fPwdHash, THostOptSecurity::makePasswordHash(password));
    EXPECT_TRUE(opt.fSecurity.isAuthKindActive(1));
    EXPECT_FALSE(opt.fCertificate.fPrivateKey.isEmpty());
    EXPECT_EQ(opt.fGeneral.fPort, port);
    // The password is never written in the clear.
    QFile file(settingsFile(env));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Looks for the password as the whole text of an XML element, between '>' and '<', in the raw
    // file.
    EXPECT_FALSE(file.readAll().contains(">" + password.toUtf8() + "<"));

    // Polled, since the listener may open only after the settings are saved.
    EXPECT_TRUE(kolvo::test::waitFor([&] { return canConnect(port); }, StartMs));

    QString panelId;
    const qint64 panel = findPanel(service.pid(), &panelId);
    ASSERT_NE(panel, 0);
    // Handed to the reaper at once, so the panel is killed in teardown even if a later assertion
    // ends the test.
    reaper.add(panel);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+$")).match(panelId).hasMatch());

    // A clean stop: exit code 0 with no crash, the panel ends with the service, and the port stops
    // accepting connections.
    service.terminate();
    ASSERT_TRUE(service.waitForExit(StopMs));
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_FALSE(service.crashed());
    EXPECT_TRUE(kolvo::test::waitFor([&] { return !kolvo::test::processAlive(panel); }, StopMs));
    EXPECT_FALSE(canConnect(port));
}

// An ID written in the file beside a set password hash is replaced at start and the Relix link
// switched on, while the hash stays. A second start must then keep the new ID, the hash and the
// certificate unchanged.
TEST(ServiceStart, SwitchedOffIdIsReplacedAndPasswordKept)
{
    IsolatedEnv env;
    ProcessReaper reaper;
    const quint16 port = kolvo::test::freePort();
    const QString oldId = QStringLiteral("111111111111");
    const QString hash = THostOptSecurity::makePasswordHash(QStringLiteral("correct horse"));
    writeSettings(env, port, [&](THostOpt &opt) {
        opt.fRelixSettings.fRelixId = oldId;
        opt.fSecurity.fPwdHash = hash;
    });

    RoleProcess service;
    ASSERT_TRUE(service.start({}, env.environment()));
    THostOpt opt(settingsFile(env));
    ASSERT_TRUE(waitForStoredCertificate(env, opt));
    // Each start's panel goes to the reaper so it ends in teardown, even though this test does not
    // wait for it.
    reaper.add(findPanel(service.pid(), nullptr));
    EXPECT_TRUE(opt.fRelixSettings.fUseRelix);
    EXPECT_NE(opt.fRelixSettings.fRelixId, oldId);
    EXPECT_EQ(opt.fSecurity.fPwdHash, hash);
    // With a hash already set, no agent password is stored, so agentPwd gives an empty string.
    EXPECT_TRUE(opt.fSecurity.agentPwd().isEmpty());
    const QByteArray certificate = opt.fCertificate.fCertificate;
    const QString id = opt.fRelixSettings.fRelixId;
    service.terminate();
    ASSERT_TRUE(service.waitForExit(StopMs));

    // A second start keeps the ID, the password and the valid certificate.
    RoleProcess again;
    ASSERT_TRUE(again.start({}, env.environment()));
    // A second start has no certificate to wait for, so an accepted connection is taken as the
    // sign that it has finished starting before the file is read.
    EXPECT_TRUE(kolvo::test::waitFor([&] { return canConnect(port); }, StartMs));
    reaper.add(findPanel(again.pid(), nullptr));
    THostOpt after(settingsFile(env));
    after.load();
    EXPECT_EQ(after.fRelixSettings.fRelixId, id);
    EXPECT_EQ(after.fSecurity.fPwdHash, hash);
    EXPECT_EQ(after.fCertificate.fCertificate, certificate);
    again.terminate();
    ASSERT_TRUE(again.waitForExit(StopMs));
}

// A file that does not parse is renamed to a host_settings.xml.bad-* name with its bytes
// unchanged. A fresh file with first-start settings takes its place, and standard error names the
// moved file.
TEST(ServiceStart, UnreadableSettingsFileIsMovedAsideNotOverwritten)
{
    IsolatedEnv env;
    ProcessReaper reaper;
    QDir().mkpath(env.settingsDir());
    // An XML fragment cut off inside an element, so the file cannot be read as settings.
    const QByteArray garbage("<host_settings><general><port>");
    {
        QFile f(settingsFile(env));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(garbage);
    }
    RoleProcess service;
    ASSERT_TRUE(service.start({}, env.environment()));
    THostOpt opt(settingsFile(env));
    ASSERT_TRUE(waitForStoredCertificate(env, opt)) << service.standardError().toStdString();
    reaper.add(findPanel(service.pid(), nullptr));
    EXPECT_TRUE(opt.fRelixSettings.fUseRelix);

    const QStringList aside =
        QDir(env.settingsDir()).entryList({QStringLiteral("host_settings.xml.bad-*")}, QDir::Files);
    // On failure the folder's whole listing is printed, showing the name the file did get.
    ASSERT_EQ(aside.size(), 1) << QDir(env.settingsDir()).entryList().join(' ').toStdString();
    QFile kept(env.settingsDir() + QLatin1Char('/') + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), garbage);
    service.terminate();
    ASSERT_TRUE(service.waitForExit(StopMs));
    EXPECT_TRUE(service.standardError().contains(QStringLiteral(".bad-"))) << service.standardError().toStdString();
}

// A first start that cannot store its Relix ID, password and certificate
// would serve logons that all fail: it says what it could not write and
// why, exits non-zero, and leaves what stood there as it was.
TEST(ServiceStart, FirstStartThatCannotStoreItsSettingsSaysWhyAndExits)
{
    // Each case prepares the folder one way; reason is the system error text that the one-line
    // message must contain.
    struct Case
    {
        const char *name;
        std::function<void(const IsolatedEnv &)> prepare;
        const char *reason;
    };
    // Written at the folder's place, so the bytes can be compared after the run.
    const QByteArray standIn("not a folder\n");
    const Case cases[] = {
        // The data folder's place is taken by a file.
        {"folder is a file",
         [&](const IsolatedEnv &env) {
             QFile f(env.settingsDir());
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write(standIn);
         },
         "Not a directory"},
        // The folder stands, with the password a user set before the first
        // start, but the save's temporary file cannot be made.
        {"save blocked",
         [&](const IsolatedEnv &env) {
             writeSettings(env, kolvo::test::freePort(), [](THostOpt &opt) {
                 opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(QStringLiteral("chosen"));
             });
             // A directory with an entry inside stands at the save's temporary file path, so the
             // save cannot create its file there.
             ASSERT_TRUE(QDir().mkpath(settingsFile(env) + QStringLiteral(".tmp/blocker")));
         },
         "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedEnv env;
        c.prepare(env);
        // Compares the settings file if the case wrote one, otherwise the file standing at the
        // folder's place.
        const QString watched = QFileInfo(settingsFile(env)).exists() ? settingsFile(env) : env.settingsDir();
        QFile before(watched);
        ASSERT_TRUE(before.open(QIODevice::ReadOnly));
        const QByteArray bytes = before.readAll();
        before.close();

        RoleProcess service;
        ASSERT_TRUE(service.start({}, env.environment()));
        // Here the service must end by itself within StartMs instead of serving.
        ASSERT_TRUE(service.waitForExit(StartMs)) << service.standardError().toStdString();
        EXPECT_FALSE(service.crashed());
        EXPECT_NE(service.exitCode(), 0);
        const QStringList lines = service.standardError().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Exactly one non-empty line on standard error, which must carry the fixed opening, the
        // folder path and the reason.
        ASSERT_EQ(lines.size(), 1) << service.standardError().toStdString();
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("kolvo-host: the first start cannot store its settings")))
            << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(env.settingsDir())) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String(c.reason))) << lines.first().toStdString();

        QFile after(watched);
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), bytes);
        // No temporary settings file may be left inside the blocking directory.
        EXPECT_FALSE(QFileInfo::exists(settingsFile(env) + QStringLiteral(".tmp/host_settings.xml")));
    }
}

// A start that has what it serves with -- a stored password and certificate
// -- and only cannot store the ID-server link it would switch on, says why in
// one line and serves a Viewer with the stored password.
TEST(ServiceStart, StoredSettingsThatCannotBeSavedAreServedAndTheFailureSaid)
{
    registerStoreKey();
    IsolatedEnv env;
    ProcessReaper reaper;
    const quint16 port = kolvo::test::freePort();
    ASSERT_NE(port, 0);
    const QString password = QStringLiteral("kept password 7");
    std::string certificate, privateKey;
    // A certificate and key made by the test, together with the hash below, leave the service
    // nothing it must create before serving.
    ASSERT_TRUE(TMyOpenSSLRSA::generateCertificate(certificate, privateKey, "test", "test"));
    writeSettings(env, port, [&](THostOpt &opt) {
        opt.fRelixSettings.fUseRelix = false;
        opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(password);
        opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
        opt.fCertificate.fCertificate = QByteArray::fromStdString(certificate);
        opt.fCertificate.fPrivateKey = QByteArray::fromStdString(privateKey);
    });
    // The save's temporary file cannot be made (root ignores folder modes).
    ASSERT_TRUE(QDir().mkpath(settingsFile(env) + QStringLiteral(".tmp/blocker")));
    QFile before(settingsFile(env));
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray bytes = before.readAll();
    before.close();

    RoleProcess service;
    ASSERT_TRUE(service.start({}, env.environment()));
    // Up once it listens; a refused start ends instead.
    ASSERT_TRUE(kolvo::test::waitFor([&] { return canConnect(port) || service.waitForExit(100); }, StartMs));
    ASSERT_TRUE(service.isRunning()) << service.standardError().toStdString();
    reaper.add(findPanel(service.pid(), nullptr));

    // A real Viewer logon over the port with the stored password shows that the service serves
    // with settings it could not save.
    const kolvo::viewer::LogonResult logon =
        kolvo::viewer::Viewer(QStringLiteral("127.0.0.1"), port).logon(kolvo::viewer::Viewer::newSessionId(), password);
    EXPECT_TRUE(logon.ok()) << logon.error.toStdString();

    service.terminate();
    ASSERT_TRUE(service.waitForExit(StopMs));
    EXPECT_EQ(service.exitCode(), 0);
    // Only lines starting with "kolvo-host: " are counted, so other output on standard error does
    // not change the count.
    const QStringList said = service.standardError().split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                 .filter(QRegularExpression(QStringLiteral("^kolvo-host: ")));
    ASSERT_EQ(said.size(), 1) << service.standardError().toStdString();
    EXPECT_TRUE(said.first().contains(QStringLiteral("cannot store the settings"))) << said.first().toStdString();
    EXPECT_TRUE(said.first().contains(env.settingsDir())) << said.first().toStdString();
    EXPECT_TRUE(said.first().contains(QStringLiteral("Is a directory"))) << said.first().toStdString();

    QFile after(settingsFile(env));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    // The file must still hold the bytes written before the start.
    EXPECT_EQ(after.readAll(), bytes);
}
