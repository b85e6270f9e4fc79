// A settings server run in this process: on a record instead of the file,
// the ID-server manager's start and stop, and a peer of another user.

#include "settings_peer.h"
#include "test_env.h"

#include "common/app_instance_thread.h"
#include "common/local_endpoint.h"
#include "host/global/global_host.h"
#include "host/records/host_opt.h"
#include "relix/relix_settings_codes.h"
#include "relix/relix_settings_server.h"

#include <QDir>
#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kolvo::test;
namespace ipc = TSettingsIpc;

namespace {

// How long a test waits before concluding that no reply is coming.
constexpr int NoReplyMs = 1500;

class InProcessServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Points this process at the isolated environment before the store key is registered and
        // the settings folder is created.
        fEnv.applyToThisProcess();
        ASSERT_TRUE(registerStoreKey());
        ASSERT_TRUE(QDir().mkpath(fEnv.settingsDir()));
        // Records built with the default constructor in these tests then read and write the
        // isolated file.
        TOptBase::fDefaultFileName = fEnv.settingsDir() + QStringLiteral("/host_settings.xml");
    }
    void TearDown() override
    {
        // A start asked for here runs ID-server threads in this process, as
        // in the service: they are joined before the process ends, not
        // left trying their link while Qt's globals go.
        TGlobalHost::fRelixManager.shutdown();
        // The manager is a process-wide global; reopening it after the shutdown leaves it usable
        // for the next test.
        TGlobalHost::fRelixManager.reopen();
        // Clears the peer-user override that one test sets, so later tests see real peers.
        TLocalEndpoint::setPeerUidOverrideForTests(std::nullopt);
        TOptBase::fDefaultFileName.clear();
    }
    // With a null record, the test reads the results from the default file afterwards; with a
    // record, it checks that object.
    std::unique_ptr<TRelixSettingsServer> startServer(THostOpt *record)
    {
        auto server = std::make_unique<TRelixSettingsServer>(record, TGlobalHost::fRelixManager,
                                                             TGlobalHost::fSessionManager);
        server->fIpcName = QStringLiteral("settings_in_process");
        EXPECT_TRUE(server->startListen());
        return server;
    }
    IsolatedEnv fEnv;
};

} // namespace

TEST_F(InProcessServer, AsksTheManagerToStartAndStop)
{
    auto server = startServer(nullptr);
    SettingsPeer peer(server->fIpcName);
    TRelixManager &manager = TGlobalHost::fRelixManager;
    TMyMessage reply;

    // Stop sends no reply, so the test polls the manager's state instead of waiting on the peer.
    peer.send(ipc::Stop);
    ASSERT_TRUE(pumpUntil([&] { return manager.fStopping && !manager.getEnabled(); }, 5000));
    ASSERT_TRUE(peer.request(ipc::Start, ipc::Done, reply));
    EXPECT_FALSE(manager.fStopping);
    EXPECT_TRUE(manager.getEnabled());
    THostOpt opt;
    opt.load();
    // After Start, the manager holds the same ID that the default file stores.
    EXPECT_EQ(manager.getRelix(), opt.fRelixSettings.fRelixId);
    EXPECT_EQ(opt.fRelixSettings.fRelixId.size(), 12);
}

TEST_F(InProcessServer, WorksOnTheRecordNotTheFile)
{
    THostOpt record;
    record.fRelixSettings.fRelixId = QStringLiteral("111222333");
    auto server = startServer(&record);
    SettingsPeer peer(server->fIpcName);
    TMyMessage reply;

    ASSERT_TRUE(peer.request(ipc::Start, ipc::Done, reply));
    ASSERT_TRUE(peer.request(ipc::NewPassword, ipc::Done, reply));
    // Start keeps the ID already held in the record instead of drawing a new one.
    EXPECT_EQ(record.fRelixSettings.fRelixId, QStringLiteral("111222333"));
    EXPECT_TRUE(record.fRelixSettings.fUseRelix);
    const QString password = record.fSecurity.agentPwd();
    EXPECT_FALSE(password.isEmpty());
    EXPECT_EQ(record.fSecurity.fPwdHash, THostOptSecurity::makePasswordHash(password));
    // Neither request created the default file: the server worked on the record alone.
    EXPECT_FALSE(QFile::exists(TOptBase::fDefaultFileName));

    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    THostSessionManager status;
    status.unSerialize(reply.data);
    EXPECT_EQ(status.fAgentPwd, password);
}

TEST_F(InProcessServer, RefusesAPeerOfAnotherUser)
{
    auto server = startServer(nullptr);
    // Makes the server see the connecting peer as a different user, uid + 1.
    TLocalEndpoint::setPeerUidOverrideForTests(getuid() + 1);
    SettingsPeer peer(server->fIpcName);
    peer.send(ipc::GetStatus);
    TMyMessage reply;
    // The refused peer gets no reply within NoReplyMs, and both ends then drop the channel.
    EXPECT_FALSE(peer.take(ipc::GetStatus, reply, NoReplyMs));
    EXPECT_TRUE(pumpUntil([&] { return peer.channelCount() == 0; }, 10000));
    EXPECT_EQ(server->fIpcManager.getActiveChannelCount(), 0);
}

namespace {
QMutex gLogLock;
QStringList gLog;
// Appends under a lock, since messages can come from any thread that logs.
void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&gLogLock);
    gLog << text;
}
} // namespace

TEST_F(InProcessServer, NoSecretReachesTheDebugStream)
{
    // Turns on debug output for every category, so the check covers any logging along the request
    // paths.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    THostOpt record;
    auto server = startServer(&record);
    SettingsPeer peer(server->fIpcName);
    TMyMessage reply;
    THostOptRelix relix;
    auto *entry = new THostOptRelixServerEntity;
    entry->fHostAddress = QStringLiteral("127.0.0.1");
    entry->fUsePin = true;
    entry->fPin = QStringLiteral("pin-4711-secret");
    relix.fServerList.append(entry);
    QByteArray section;
    relix.serialize(section);
    ASSERT_TRUE(peer.request(ipc::StoreRelixSettings, ipc::Done, reply, section));
    ASSERT_TRUE(peer.request(ipc::NewPassword, ipc::Done, reply));
    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    ASSERT_TRUE(peer.request(ipc::RelixSettings, ipc::RelixSettings, reply));
    // The previous handler and filter rules are restored before any ASSERT below can end the test.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    const QString password = record.fSecurity.agentPwd();
    ASSERT_FALSE(password.isEmpty());
    QMutexLocker lock(&gLogLock);
    for (const QString &line : qAsConst(gLog)) {
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("pin-4711-secret"))) << line.toStdString();
    }
}

TEST_F(InProcessServer, NoMarkerNoEndpoint)
{
    // No marker exists in the fresh environment, so the lookup finds no endpoint and the client
    // cannot connect.
    EXPECT_TRUE(TRelixSettingsClient::findHostIpc().isEmpty());
    TRelixSettingsClient client;
    EXPECT_FALSE(client.connectIpc());
}

TEST_F(InProcessServer, TheFirstMarkerThatExistsChoosesTheEndpoint)
{
    using T = TAppInstanceThread;
    // Markers are added one by one, the one of least rank first.
    const struct
    {
        QString marker;
        QString endpoint;
    } steps[] = {
        {T::userName(T::Mutex_Kolvo_User_Config), T::userName(T::Ipc_Kolvo_Config_Settings)},
        {T::correctMutexName(T::Mutex_Kolvo_Global_Host_Agent), T::correctMutexName(T::Ipc_Kolvo_Config)},
        {T::userName(T::Mutex_Kolvo_User_Agent), T::userName(T::Ipc_Kolvo_User_Agent)},
    };
    // Each thread holds its marker while it runs; all are kept alive, so earlier markers still
    // exist when later ones are added.
    std::vector<std::unique_ptr<T>> markers;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.marker.toStdString());
        markers.push_back(std::make_unique<T>(step.marker, 70511));
        markers.back()->start();
        ASSERT_TRUE(waitFor([&] { return T::isMutexExists(step.marker); }, 5000));
        // After each addition, the newest marker, which has the highest rank so far, picks the
        // endpoint, even though the lower ones still exist.
        EXPECT_EQ(TRelixSettingsClient::findHostIpc(), step.endpoint);
    }
    for (auto &m : markers) {
        // Stopping and joining every thread releases the markers before the environment goes.
        m->requestInterruption();
        m->wait();
    }
}
