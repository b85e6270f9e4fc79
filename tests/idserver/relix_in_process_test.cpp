// The ID-server manager run in this test process against the fake ID
// server: start and stop races, prompt stops, the relayed session's fields
// in the session table, and the relay's address list.

#include "fake_id_server.h"
#include "id_settings.h"
#include "test_env.h"
#include "test_viewer.h"

#include "common/common_utils.h"
#include "common/opt_base.h"
#include "host/global/global_host.h"
#include "host/host_module.h"
#include "host/records/host_opt.h"
#include "relix/relix_manager.h"
#include "relix/relix_work_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace kolvo::viewer;
using kolvo::idserver::FakeIdServer;
using kolvo::idserver::StuckListener;

namespace {
const QString Password = QStringLiteral("in process relay 3");

void pumpFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
} // namespace

class RelixInProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fEnv.applyToThisProcess();
        TGlobalHost::fRelixManager.reopen();
        ASSERT_TRUE(QDir().mkpath(fEnv.settingsDir()));
        TOptBase::fDefaultFileName = fEnv.settingsDir() + QStringLiteral("/host_settings.xml");
    }
    void TearDown() override
    {
        kolvo::test::whilePumping([] { TGlobalHost::fRelixManager.stopIdConnection(); });
        TGlobalHost::fRelixManager.shutdown();
        pumpFor(50);
        fFake.stop();
        TOptBase::fDefaultFileName.clear();
    }
    void writeSettings(quint16 port)
    {
        THostOpt opt;
        opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(Password);
        opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
        kolvo::test::IdSettings id;
        id.relixId = QStringLiteral("111222333440");
        id.entryPort = port;
        kolvo::test::applyIdSettings(opt, id);
        ASSERT_TRUE(opt.save(true));
        TGlobalHost::fRelixManager.setSettings(opt.fRelixSettings);
    }

    kolvo::test::IsolatedEnv fEnv;
    FakeIdServer fFake;
};

TEST_F(RelixInProcess, ConcurrentStartsMakeOneControlThread)
{
    writeSettings(fFake.listenControl());
    kolvo::test::whilePumping([] {
        auto a = std::async(std::launch::async, [] { TGlobalHost::fRelixManager.startIdConnection(); });
        auto b = std::async(std::launch::async, [] { TGlobalHost::fRelixManager.startIdConnection(); });
        a.get();
        b.get();
    });
    EXPECT_TRUE(TGlobalHost::fRelixManager.getActive());
    pumpFor(2500);
    EXPECT_EQ(fFake.registrations().size(), 1);
    EXPECT_EQ(fFake.controlConnections(), 1);
    EXPECT_TRUE(TGlobalHost::fRelixManager.getConnected());
    EXPECT_FALSE(TGlobalHost::fRelixManager.getConnecting());
}

TEST_F(RelixInProcess, StopDuringAPendingConnectReturnsPromptly)
{
    // The service has its TLS library loaded long before any stop; so does
    // this process, or the first socket's set-up would be timed as well.
    ASSERT_TRUE(QSslSocket::supportsSsl());
    QSslSocket().sslConfiguration();
    StuckListener stuck;
    ASSERT_NE(stuck.port(), 0);
    writeSettings(stuck.port());
    TGlobalHost::fRelixManager.startIdConnection();
    pumpFor(1500);
    EXPECT_TRUE(TGlobalHost::fRelixManager.getConnecting());
    EXPECT_FALSE(TGlobalHost::fRelixManager.getConnected());
    QElapsedTimer t;
    t.start();
    kolvo::test::whilePumping([] { TGlobalHost::fRelixManager.stopIdConnection(); });
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_FALSE(TGlobalHost::fRelixManager.getActive());
    EXPECT_FALSE(TGlobalHost::fRelixManager.getConnecting());
    EXPECT_FALSE(TGlobalHost::fRelixManager.getConnected());
}

TEST_F(RelixInProcess, StartDuringAStopWaitsAndThenRegisters)
{
    writeSettings(fFake.listenControl());
    TGlobalHost::fRelixManager.startIdConnection();
    ASSERT_TRUE(kolvo::test::whilePumping([&] { return fFake.waitForRegistrations(1, 5000); }));

    // The stop cannot end while this thread runs no events: the main thread
    // retires the control thread. So it is still under way when the start
    // comes, once its link has closed.
    std::atomic<bool> stopDone{false};
    auto stop = std::async(std::launch::async, [&] {
        TGlobalHost::fRelixManager.stopIdConnection();
        stopDone = true;
    });
    ASSERT_TRUE(kolvo::test::waitFor([&] { return !fFake.controlOpen(); }, 5000));
    auto start = std::async(std::launch::async, [&] {
        TGlobalHost::fRelixManager.startIdConnection();
    });
    EXPECT_EQ(start.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_FALSE(stopDone.load());

    // With events running the stop ends first, then the start makes the one
    // new control thread, which registers. (Which of the two calls returns
    // first is the scheduler's choice once the stop has let go: had the start
    // gone ahead, it would have found the old thread listed and made none.)
    ASSERT_TRUE(kolvo::test::whilePumping([&] {
        stop.get();
        start.get();
        return true;
    }));
    EXPECT_TRUE(TGlobalHost::fRelixManager.getActive());
    ASSERT_TRUE(kolvo::test::whilePumping([&] { return fFake.waitForRegistrations(2, 5000); }));
    pumpFor(1000);
    EXPECT_EQ(fFake.registrations().size(), 2);
    EXPECT_EQ(fFake.controlConnections(), 2);
    EXPECT_TRUE(fFake.controlOpen());
    EXPECT_TRUE(TGlobalHost::fRelixManager.getConnected());
}

TEST_F(RelixInProcess, RelayedSessionIsNotDirectAndHasNoAddress)
{
    THostModule module;
    QObject::connect(&TGlobalHost::fRelixManager, &TRelixManager::processConnection, &module,
                     &THostModule::processTcpServerHandler, Qt::DirectConnection);
    writeSettings(fFake.listenControl());
    module.checkCertificate();
    const quint16 viewerPort = fFake.listenViewer();
    TGlobalHost::fRelixManager.startIdConnection();
    ASSERT_TRUE(kolvo::test::whilePumping([&] { return fFake.waitForRegistrations(1, 5000); }));
    const QString id = Viewer::newSessionId();
    const auto logon = [&] { return Viewer(QStringLiteral("127.0.0.1"), viewerPort).logon(id, Password); };
    LogonResult r = kolvo::test::whilePumping(logon);
    // The stall of a relayed logon's TLS switch seen under heavy load (see
    // RelixFixture::relayedLogon) is retried once.
    if (!r.ok() && r.error == QStringLiteral("tls"))
        r = kolvo::test::whilePumping(logon);
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    THostSession *s = TGlobalHost::fSessionManager.getSessionById(id, false);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->fIsDirectConnection);
    EXPECT_EQ(s->fIp, QString());
    QObject::disconnect(&TGlobalHost::fRelixManager, nullptr, &module, nullptr);
}

TEST(RelayAddressList, BuiltFromTheGivenAddresses)
{
    struct Case
    {
        const char *name;
        QList<QHostAddress> in;
        QStringList out;
    };
    const QHostAddress scoped = [] {
        QHostAddress a(QStringLiteral("fe80::1"));
        a.setScopeId(QStringLiteral("eth0"));
        return a;
    }();
    const QList<Case> cases = {
        {"IPv4 before IPv6 on one interface", {QHostAddress(QStringLiteral("fe80::1")), QHostAddress(QStringLiteral("192.168.1.5"))},
         {QStringLiteral("192.168.1.5"), QStringLiteral("fe80::1")}},
        {"no scope suffix", {scoped}, {QStringLiteral("fe80::1")}},
        {"loopback only", {QHostAddress::LocalHost, QHostAddress::LocalHostIPv6}, {}},
        {"order kept within a family",
         {QHostAddress(QStringLiteral("10.0.0.2")), QHostAddress(QStringLiteral("2001:db8::5")),
          QHostAddress(QStringLiteral("10.0.0.1")), QHostAddress::LocalHost, QHostAddress(QStringLiteral("2001:db8::4"))},
         {QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.1"), QStringLiteral("2001:db8::5"), QStringLiteral("2001:db8::4")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList list = TRelixWorkThread::buildIpAddressList(c.in);
        EXPECT_EQ(list, c.out);
        // On the wire: FF FE, each address and CR LF, UTF-16LE; nothing at all
        // for an empty list.
        const QByteArray bytes = TCommonUtils::saveTextAsStringListUtf16(list);
        EXPECT_EQ(bytes, wire::stringList(c.out));
        if (c.out.isEmpty()) {
            EXPECT_TRUE(bytes.isEmpty());
        } else {
            EXPECT_TRUE(bytes.startsWith("\xff\xfe"));
        }
    }
    const QByteArray two = TCommonUtils::saveTextAsStringListUtf16({QStringLiteral("192.168.1.5"), QStringLiteral("fe80::1")});
    EXPECT_EQ(two, QByteArray("\xff\xfe", 2) + wire::utf16le(QStringLiteral("192.168.1.5\r\nfe80::1\r\n")));
}
