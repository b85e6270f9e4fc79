// The connection handler served in this test process (its own listener on
// 127.0.0.1), so that the session table and the check-IP map can be looked at
// directly after each exchange with the test Viewer.

#include "common/my_encryption.h"
#include "common/my_openssl_rsa.h"
#include "common/opt_base.h"
#include "common/tcp_server.h"
#include "common/tick_count.h"
#include "host/global/global_host.h"
#include "host/host_module.h"
#include "host/records/host_opt.h"
#include "host/records/host_session_manager.h"
#include "relix/relix_manager.h"
#include "test_env.h"
#include "test_viewer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace kolvo::viewer;

namespace {
// The password whose hash SetUp writes into the settings, so logons that use it succeed.
const QString Password = QStringLiteral("in process 9");
} // namespace

class InProcessService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Applied to this process before anything reads settings, since here the host code runs
        // with the test's own environment.
        fEnv.applyToThisProcess();
        ASSERT_TRUE(QDir().mkpath(fEnv.settingsDir()));
        // Points the default settings path into the isolated folder; TearDown clears it again.
        TOptBase::fDefaultFileName = fEnv.settingsDir() + QStringLiteral("/host_settings.xml");
        THostOpt opt;
        std::string cert, key;
        // A certificate and key are generated for each test and stored in the settings, since the
        // logon goes on to TLS.
        ASSERT_TRUE(TMyOpenSSLRSA::generateCertificate(cert, key, "Kolvo", "Kolvo"));
        opt.fCertificate.fCertificate = QByteArray::fromStdString(cert);
        opt.fCertificate.fPrivateKey = QByteArray::fromStdString(key);
        opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(Password);
        opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
        ASSERT_TRUE(opt.save(true));
        // Port 0 lets the system pick a free port, which viewer() reads back through serverPort().
        ASSERT_TRUE(fServer.listen(QHostAddress::LocalHost, 0));
        // Served in the connection's own thread, counted so that no
        // connection outlives the test.
        QObject::connect(
            &fServer, &TTcpServer::process, &fModule,
            [this](TMySocketBase &aSocket) {
                // The counter brackets the whole handler, so a connection still being served at
                // TearDown keeps it above zero.
                ++fServing;
                fModule.processTcpServerHandler(aSocket);
                --fServing;
            },
            Qt::DirectConnection);
    }
    void TearDown() override
    {
        // The listener is closed first so that no new connections arrive while the loop waits for
        // the served ones to end.
        fServer.close();
        QElapsedTimer clock;
        clock.start();
        // Pumps events for at most ConnectionsEndMs (20 s), then records a failure if any handler
        // is still running.
        while (fServing > 0 && clock.elapsed() < ConnectionsEndMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(fServing, 0);
        // Let the finished connection threads be deleted.
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        TOptBase::fDefaultFileName.clear();
    }

    // Runs f (the Viewer's side) in another thread while this thread keeps
    // the listener's events going.
    template <typename F>
    auto serve(F f)
    {
        return kolvo::test::whilePumping(f);
    }

    // A new Viewer for each call, aimed at the listener's port.
    Viewer viewer() const { return Viewer(QStringLiteral("127.0.0.1"), fServer.serverPort()); }

    static constexpr int ConnectionsEndMs = 20000;

    kolvo::test::IsolatedEnv fEnv;
    THostModule fModule;
    TTcpServer fServer;
    std::atomic<int> fServing{0};
};

TEST_F(InProcessService, SessionEntersTheTableWithItsFields)
{
    // The tick count makes the id new on each run. The lookup below uses the upper-cased id and
    // still finds the session, while fId must keep the id as it was sent.
    const QString id = QStringLiteral("Viewer-Session-%1").arg(TTickCount::getTickCount());
    // The times before and after bracket the logon, so fStartedTime must fall between them.
    const qint64 before = TTickCount::msecSinceEpoch();
    const LogonResult r = serve([&] { return viewer().logon(id, Password); });
    const qint64 after = TTickCount::msecSinceEpoch();
    ASSERT_TRUE(r.ok()) << r.error.toStdString();

    // With false, deleted sessions are not returned, as the log-off test below shows.
    THostSession *s = TGlobalHost::fSessionManager.getSessionById(id.toUpper(), false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fId, id);
    EXPECT_EQ(s->fIp, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(s->fIsDirectConnection);
    EXPECT_GE(s->fStartedTime, before);
    EXPECT_LE(s->fStartedTime, after);
    EXPECT_GT(s->fKeepAliveTime.load(), 0);
    EXPECT_EQ(s->fPeerVersion.fVersion, wire::BuildNumber);
    // The key behind fKeyHandle must equal, byte for byte, the key the Viewer holds after its
    // logon.
    TMyEncryption::Bytes key;
    ASSERT_TRUE(TMyEncryption::getOpenSSLKey(s->fKeyHandle, key));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(key.data()), int(key.size())), r.session.key);
}

TEST_F(InProcessService, KeepAliveAndLogOff)
{
    const LogonResult r = serve([&] { return viewer().logon(Viewer::newSessionId(), Password); });
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    THostSession *s = TGlobalHost::fSessionManager.getSessionById(r.session.id, false);
    ASSERT_NE(s, nullptr);
    // Setting the time to 1 first makes any refresh by the keep-alive command show as a larger
    // value.
    s->fKeepAliveTime = 1;
    ASSERT_TRUE(serve([&] { return viewer().command(r.session, 5).done; }));
    EXPECT_GT(s->fKeepAliveTime.load(), 1);
    // An echo changes nothing in the session.
    s->fKeepAliveTime = 1;
    // Command 1 is an echo, so the value must stay at 1.
    ASSERT_TRUE(serve([&] { return viewer().command(r.session, 1, {QStringLiteral("x")}).done; }));
    EXPECT_EQ(s->fKeepAliveTime.load(), 1);

    // After log-off the session is hidden from plain lookups but still found when deleted ones are
    // included, as the same object, now marked deleted.
    ASSERT_TRUE(serve([&] { return viewer().logOff(r.session); }));
    EXPECT_EQ(TGlobalHost::fSessionManager.getSessionById(r.session.id, false), nullptr);
    EXPECT_EQ(TGlobalHost::fSessionManager.getSessionById(r.session.id, true), s);
    EXPECT_TRUE(s->isDeleted());
}

TEST_F(InProcessService, CheckIpEntries)
{
    struct Case
    {
        QString key;
        QString value;
        QString stored; // what the map holds for key afterwards
    };
    // The second k1 overwrites the first. A "=" in the key or the value, or an empty value, leaves
    // nothing stored, so only k1 and the k5 entry remain, hence the count of 2 below.
    const Case cases[] = {
        {QStringLiteral("k1"), QStringLiteral("v1"), QStringLiteral("v1")},
        {QStringLiteral("k1"), QStringLiteral("v2"), QStringLiteral("v2")},
        {QStringLiteral("k=2"), QStringLiteral("v"), QString()},
        {QStringLiteral("k3"), QStringLiteral("v=3"), QString()},
        {QStringLiteral("k4"), QString(), QString()},
        {QStringLiteral("k5 \u00e9"), QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.1")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(serve([&] { return viewer().checkIp(c.key, c.value); })) << c.key.toStdString();
        EXPECT_EQ(TGlobalHost::fRelixManager.checkIpValue(c.key), c.stored) << c.key.toStdString();
    }
    EXPECT_EQ(TGlobalHost::fRelixManager.checkIpCount(), 2);
}

// A live session survives logons that do not succeed with its id; the one
// that succeeds replaces it.
TEST_F(InProcessService, OnlyASuccessfulLogonReplacesALiveSession)
{
    const QString id = Viewer::newSessionId();
    const LogonResult first = serve([&] { return viewer().logon(id, Password); });
    ASSERT_TRUE(first.ok()) << first.error.toStdString();
    THostSession *old = TGlobalHost::fSessionManager.getSessionById(id, false);
    ASSERT_NE(old, nullptr);

    // Same id, wrong password: preamble word 1 shows that the host found the live session, and a
    // single refusal 1002 follows. The old session stays the same object and still answers
    // commands.
    const LogonResult wrong = serve([&] { return viewer().logon(id, QStringLiteral("wrong")); });
    EXPECT_EQ(wrong.preamble.first(), 1); // the host saw the live session
    EXPECT_EQ(wrong.refusals, QList<qint32>{1002});
    EXPECT_EQ(TGlobalHost::fSessionManager.getSessionById(id, false), old);
    EXPECT_TRUE(serve([&] { return viewer().command(first.session, 5).done; }));

    // The successful logon puts in a new session object and marks the old one deleted, so the
    // first session's key no longer gets a command answered.
    const LogonResult second = serve([&] { return viewer().logon(id, Password); });
    ASSERT_TRUE(second.ok()) << second.error.toStdString();
    THostSession *now = TGlobalHost::fSessionManager.getSessionById(id, false);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old);
    EXPECT_TRUE(old->isDeleted());
    EXPECT_FALSE(serve([&] { return viewer().command(first.session, 5).done; }));
    EXPECT_TRUE(serve([&] { return viewer().command(second.session, 5).done; }));
}
