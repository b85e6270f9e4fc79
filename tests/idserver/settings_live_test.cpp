// Settings IPC against the running service while it is linked to the fake ID
// server: the status it reports, and the registrations that switching on,
// off and storing new ID-server settings bring about.

#include "relix_fixture.h"
#include "settings_peer.h"

#include "host/records/host_opt.h"
#include "host/records/host_session_manager.h"
#include "relix/relix_settings_client.h"
#include "relix/relix_settings_codes.h"
#include "relix/relix_wire.h"

#include <QElapsedTimer>

using namespace kolvo::test;
using kolvo::idserver::FakeIdServer;
using kolvo::idserver::StuckListener;
namespace ipc = TSettingsIpc;
namespace wire = kolvo::viewer::wire;

namespace {
constexpr int RegistrationMs = 5000;
// How long a switched-off host is watched for a registration.
constexpr int QuietMs = 3500;
// How long a started service may take to offer its settings server: far
// beyond what it needs, since a loaded machine stretches a sanitizer build's
// start to many seconds.
constexpr int ServiceUpMs = 30000;
// The restart after a store waits this long in the service.
constexpr int RestartDelayMs = 2000;

QString registeredId(const FakeIdServer &fake, int index)
{
    auto &f = const_cast<FakeIdServer &>(fake);
    return xmlField(f.registrations().value(index).msg.data, QStringLiteral("id"));
}
} // namespace

class SettingsLive : public RelixFixture
{
protected:
    void start(const IdSettings &id, const QProcessEnvironment &extra = {})
    {
        fViewerPort = fFake.listenViewer();
        writeSettings(id);
        startService(QString(), extra);
        fEnv.applyToThisProcess();
        ASSERT_TRUE(registerStoreKey());
        ASSERT_TRUE(waitFor([] { return !TRelixSettingsClient::findHostIpc().isEmpty(); }, ServiceUpMs));
        ASSERT_TRUE(waitForSettingsServer(&TRelixSettingsClient::findHostIpc, ServiceUpMs));
        fPeer = std::make_unique<SettingsPeer>(TRelixSettingsClient::findHostIpc());
    }
    void startLinked()
    {
        IdSettings id;
        id.entryPort = fFake.listenControl();
        ASSERT_NO_FATAL_FAILURE(start(id));
        ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    }
    void TearDown() override
    {
        fPeer.reset();
        RelixFixture::TearDown();
    }
    std::unique_ptr<THostSessionManager> status()
    {
        auto record = std::make_unique<THostSessionManager>();
        TMyMessage reply;
        EXPECT_TRUE(fPeer->request(ipc::GetStatus, ipc::GetStatus, reply));
        record->unSerialize(reply.data);
        return record;
    }
    std::unique_ptr<THostOpt> stored()
    {
        auto opt = std::make_unique<THostOpt>(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"));
        opt->load();
        return opt;
    }
    // An ID-server section whose selected entry is 127.0.0.1:port.
    static QByteArray section(const QString &relixId, quint16 port, const QString &pin, bool on)
    {
        THostOpt opt;
        IdSettings id;
        id.relixId = relixId;
        id.useRelix = on;
        id.entryPort = port;
        id.usePin = !pin.isEmpty();
        id.pin = pin;
        applyIdSettings(opt, id);
        QByteArray bytes;
        opt.fRelixSettings.serialize(bytes);
        return bytes;
    }

    std::unique_ptr<SettingsPeer> fPeer;
};

TEST_F(SettingsLive, StatusSaysConnectedOnceRegistered)
{
    ASSERT_NO_FATAL_FAILURE(startLinked());
    ASSERT_TRUE(waitFor([&] { return status()->fConnected.load(); }, RegistrationMs));
    const auto s = status();
    EXPECT_TRUE(s->fEnabled);
    EXPECT_FALSE(s->fConnecting);
    EXPECT_EQ(s->getStatusText(), QStringLiteral("Ready for connection"));
    EXPECT_EQ(s->fRelixSettings.fRelixId, IdSettings().relixId);
}

TEST_F(SettingsLive, StatusSaysConnectingWhileTheConnectIsPending)
{
    StuckListener stuck;
    ASSERT_NE(stuck.port(), 0);
    IdSettings id;
    id.entryPort = stuck.port();
    ASSERT_NO_FATAL_FAILURE(start(id));
    ASSERT_TRUE(waitFor([&] { return status()->fConnecting.load(); }, RegistrationMs));
    const auto s = status();
    EXPECT_FALSE(s->fConnected);
    EXPECT_EQ(s->getStatusText(), QStringLiteral("Connecting..."));
}

TEST_F(SettingsLive, NewIdRegistersUnderItAndStartKeepsTheStoredOne)
{
    ASSERT_NO_FATAL_FAILURE(startLinked());
    const QString first = registeredId(fFake, 0);
    EXPECT_EQ(first, IdSettings().relixId);

    // 55: no reply; the host closes its control connection.
    fPeer->send(ipc::Stop);
    ASSERT_TRUE(waitFor([&] { return !fFake.controlOpen(); }, RegistrationMs));
    TMyMessage reply;
    EXPECT_FALSE(fPeer->take(ipc::Done, reply, 1000));
    EXPECT_EQ(fPeer->replyCount(), 0);
    EXPECT_FALSE(stored()->fRelixSettings.fUseRelix);

    // 50: the stored ID registers again.
    ASSERT_TRUE(fPeer->request(ipc::Start, ipc::Done, reply));
    ASSERT_TRUE(fFake.waitForRegistrations(2, RegistrationMs));
    EXPECT_EQ(registeredId(fFake, 1), first);

    // 40: a fresh ID, stored and registered.
    ASSERT_TRUE(fPeer->request(ipc::NewIdAndStart, ipc::Done, reply));
    ASSERT_TRUE(fFake.waitForRegistrations(3, RegistrationMs));
    const QString fresh = registeredId(fFake, 2);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh, stored()->fRelixSettings.fRelixId);
    EXPECT_EQ(fFake.registrations().size(), 3);
}

TEST_F(SettingsLive, StoredSettingsMoveTheRegistrationAfterTheRestartDelay)
{
    ASSERT_NO_FATAL_FAILURE(startLinked());
    FakeIdServer second;
    const quint16 port = second.listenControl();
    ASSERT_NE(port, 0);
    const QString pin = QStringLiteral("7\u00e41");
    QElapsedTimer since;
    since.start();
    TMyMessage reply;
    ASSERT_TRUE(fPeer->request(ipc::StoreRelixSettings, ipc::Done, reply,
                               section(QStringLiteral("555666777"), port, pin, true)));
    ASSERT_TRUE(second.waitForRegistrations(1, RestartDelayMs + RegistrationMs));
    const qint64 after = since.elapsed();
    EXPECT_GE(after, RestartDelayMs - 100);
    EXPECT_LT(after, RestartDelayMs + 3000);
    const wire::Message msg = second.registrations().first().msg;
    EXPECT_EQ(msg.stringParam2, sha512HexUtf16(pin));
    EXPECT_EQ(xmlField(msg.data, QStringLiteral("id")), QStringLiteral("555666777"));
    // The first server saw its link end and no new registration.
    EXPECT_FALSE(fFake.controlOpen());
    EXPECT_EQ(fFake.registrations().size(), 1);
    second.stop();
}

TEST_F(SettingsLive, StoredSettingsWhileOffStartNothing)
{
    ASSERT_NO_FATAL_FAILURE(startLinked());
    fPeer->send(ipc::Stop);
    ASSERT_TRUE(waitFor([&] { return !fFake.controlOpen(); }, RegistrationMs));
    FakeIdServer second;
    const quint16 port = second.listenControl();
    TMyMessage reply;
    ASSERT_TRUE(fPeer->request(ipc::StoreRelixSettings, ipc::Done, reply,
                               section(QStringLiteral("555666777"), port, QString(), true)));
    const auto opt = stored();
    ASSERT_EQ(opt->fRelixSettings.fServerList.size(), 1);
    EXPECT_EQ(opt->fRelixSettings.fServerList.first()->fPort, port);
    EXPECT_EQ(opt->fRelixSettings.fRelixId, QStringLiteral("555666777"));
    QThread::msleep(QuietMs);
    EXPECT_EQ(second.registrations().size(), 0);
    EXPECT_EQ(fFake.registrations().size(), 1);
    EXPECT_FALSE(status()->fConnecting);
    second.stop();
}

TEST_F(SettingsLive, RelayedSessionIsNotDirectAndHasNoAddress)
{
    ASSERT_NO_FATAL_FAILURE(startLinked());
    const kolvo::viewer::LogonResult relayed = relayedLogon();
    ASSERT_TRUE(relayed.ok()) << relayed.error.toStdString();
    const kolvo::viewer::Session direct = logonOk();
    struct Case
    {
        QString id;
        bool isDirect;
        QString ip;
    };
    const QList<Case> cases = {{relayed.session.id, false, QString()}, {direct.id, true, QStringLiteral("127.0.0.1")}};
    const auto s = status();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        const THostSession *found = nullptr;
        for (const THostSession *session : s->fSessions)
            if (session->fId == c.id)
                found = session;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->fIsDirectConnection, c.isDirect);
        EXPECT_EQ(found->fIp, c.ip);
    }
}

// Against a server that refuses, each round of connect attempts is followed
// by a back-off that doubles. Switching the link on (50, 40, or 60 while it
// runs) starts the back-off over, also after a stop during a back-off: the
// second round after each switch starts about a second after the first.
TEST_F(SettingsLive, SwitchingOnStartsTheBackOffOver)
{
    IdSettings id;
    id.entryPort = freePort();
    ASSERT_NO_FATAL_FAILURE(start(id, stampedLines()));

    // Each "ID server attempt N" line, with when the service wrote it.
    QList<QPair<int, qint64>> lines;
    const auto waitForLine = [&](int count) {
        return waitFor(
            [&] {
                lines = stampedAttempts(serviceStderr());
                return lines.size() >= count;
            },
            20000);
    };
    // The back-off the service announced between the round now running and
    // the next one, and how long it then waited by its own clock (from the
    // announcement to the next round's first attempt, so that how long a
    // loaded machine takes over a round's connects is not counted).
    struct Gap
    {
        int announced = -1;
        qint64 waited = -1;
    };
    const auto nextRoundGap = [&]() -> Gap {
        int last = -1;
        while (last < 0) {
            if (!waitForLine(lines.size() + 1))
                return {};
            if (lines.last().first == relix::AttemptCount)
                last = lines.size() - 1;
        }
        if (!waitForLine(last + 2) || lines.at(last + 1).first != 1)
            return {};
        const qint64 from = lines.at(last).second;
        const qint64 to = lines.at(last + 1).second;
        Gap gap;
        const QString announcement = QStringLiteral("ID server: next control connection in (\\d+) ms");
        for (const auto &wait : stampedNumbers(serviceStderr(), announcement))
            if (wait.second >= from && wait.second <= to)
                gap = {wait.first, to - wait.second};
        return gap;
    };
    const auto expectFirstBackOff = [&](const Gap &gap) {
        EXPECT_EQ(gap.announced, relix::BackoffFirstMs) << serviceStderr().toStdString();
        EXPECT_GE(gap.waited, relix::BackoffFirstMs);
        EXPECT_LT(gap.waited, 2 * relix::BackoffFirstMs);
    };

    struct Switch
    {
        const char *name;
        bool stopFirst;
        int code;
        QByteArray data;
    };
    const QList<Switch> switches = {
        {"off, then 50", true, ipc::Start, {}},
        {"off, then 40", true, ipc::NewIdAndStart, {}},
        {"60 while it runs", false, ipc::StoreRelixSettings, section(id.relixId, id.entryPort, QString(), true)},
    };
    // The first round after the start, then the second a back-off later.
    expectFirstBackOff(nextRoundGap());
    for (const Switch &s : switches) {
        SCOPED_TRACE(s.name);
        // A second round has begun; into its back-off, twice the first.
        ASSERT_TRUE(waitForLine(lines.size() + relix::AttemptCount - 1));
        QThread::msleep(700);
        TMyMessage reply;
        if (s.stopFirst)
            fPeer->send(ipc::Stop);
        ASSERT_TRUE(fPeer->request(s.code, ipc::Done, reply, s.data));
        expectFirstBackOff(nextRoundGap());
    }
}
