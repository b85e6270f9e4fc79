// Settings IPC against the running service: what each request does to the
// settings file and what comes back; and concurrent clients.

#include "../service_proto/service_fixture.h"
#include "settings_peer.h"

#include "common/app_instance_thread.h"
#include "host/records/host_opt.h"
#include "host/records/host_session_manager.h"
#include "relix/relix_settings_client.h"
#include "relix/relix_settings_codes.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QMap>

#include <atomic>
#include <thread>

using namespace kolvo::test;
namespace ipc = TSettingsIpc;

namespace {

// How long a test waits before concluding that a request, such as Stop, draws no reply.
constexpr int NoReplyMs = 1500;

class SettingsIpc : public ServiceFixture
{
protected:
    void SetUp() override
    {
        // The service starts before this process adopts the environment. The marker wait then
        // ensures its settings server is listening before any test connects.
        startService();
        ASSERT_TRUE(registerStoreKey());
        fEnv.applyToThisProcess();
        // The service's per-user marker appears with its settings server.
        ASSERT_TRUE(waitFor([] { return !TRelixSettingsClient::findHostIpc().isEmpty(); }, 10000));
    }
    QString file() const { return fEnv.settingsDir() + QStringLiteral("/host_settings.xml"); }
    // Empty when the file cannot be opened. Tests compare these bytes before and after requests to
    // show that nothing was written.
    QByteArray fileBytes() const
    {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A failed ASSERT here ends only this helper; gtest still fails the calling test.
    void load(THostOpt &opt) const
    {
        opt.setFileName(file());
        ASSERT_EQ(opt.loadFile(), TOptBase::TLoadResult::Loaded);
    }
    // Builds a serialized ID-server section with one entry on port 4711, selected as the current
    // server; on sets fUseRelix.
    static QByteArray relixSection(const QString &relixId, const QString &serverHost, bool on)
    {
        THostOptRelix relix;
        relix.fRelixId = relixId;
        relix.fUseRelix = on;
        auto *entry = new THostOptRelixServerEntity;
        entry->fId = QStringLiteral("{0d0e0f00-0000-4000-8000-00000000a001}");
        entry->fHostName = QStringLiteral("second");
        entry->fHostAddress = serverHost;
        entry->fPort = 4711;
        relix.fServerList.append(entry);
        relix.fSelectedServerId = entry->fId;
        QByteArray bytes;
        relix.serialize(bytes);
        return bytes;
    }
    QString endpoint() const { return TRelixSettingsClient::findHostIpc(); }
};

} // namespace

TEST_F(SettingsIpc, FindsTheServicesServer)
{
    // The endpoint found is the per-user agent one, the highest-ranked marker, which the service
    // holds for this user.
    EXPECT_EQ(endpoint(), TAppInstanceThread::correctMutexName(QStringLiteral("kolvo_ipc_user_agent_") + fEnv.user()));
}

TEST_F(SettingsIpc, StatusCarriesTheStoredFields)
{
    SettingsPeer peer(endpoint());
    TMyMessage reply;
    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    THostSessionManager status;
    status.unSerialize(reply.data);
    THostOpt opt;
    load(opt);
    // The service switched the ID connection on at its first start.
    EXPECT_TRUE(opt.fRelixSettings.fUseRelix);
    // The status reply and the file agree on the ID and the agent password.
    EXPECT_EQ(status.fRelixSettings.fRelixId, opt.fRelixSettings.fRelixId);
    EXPECT_EQ(status.fRelixSettings.fRelixId.size(), 12);
    EXPECT_TRUE(status.fEnabled);
    EXPECT_FALSE(status.fFakeRelix);
    EXPECT_EQ(status.fAgentPwd, opt.fSecurity.agentPwd());
}

TEST_F(SettingsIpc, NewPasswordLetsAViewerLogOnWithIt)
{
    SettingsPeer peer(endpoint());
    TMyMessage reply;
    THostOpt before;
    load(before);
    ASSERT_TRUE(peer.request(ipc::NewPassword, ipc::Done, reply));
    THostOpt after;
    load(after);
    const QString password = after.fSecurity.agentPwd();
    EXPECT_FALSE(password.isEmpty());
    // Each NewPassword stores a new hash, and it must match the password that both the file and
    // the status report.
    EXPECT_NE(after.fSecurity.fPwdHash, before.fSecurity.fPwdHash);
    EXPECT_EQ(after.fSecurity.fPwdHash, THostOptSecurity::makePasswordHash(password));
    EXPECT_TRUE(after.fSecurity.isAuthKindActive(THostOptSecurity::AuthKindSinglePassword));

    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    THostSessionManager status;
    status.unSerialize(reply.data);
    EXPECT_EQ(status.fAgentPwd, password);

    // A viewer logs on with the new password, while the fixture's original Password is now
    // refused.
    EXPECT_TRUE(viewer().logon(kolvo::viewer::Viewer::newSessionId(), password).ok());
    EXPECT_FALSE(viewer().logon(kolvo::viewer::Viewer::newSessionId(), Password).ok());
}

TEST_F(SettingsIpc, SwitchingOnAndOff)
{
    SettingsPeer peer(endpoint());
    TMyMessage reply;
    THostOpt first;
    load(first);
    const QString stored = first.fRelixSettings.fRelixId;

    // 55: off, no reply.
    peer.send(ipc::Stop);
    // Nothing arrives within NoReplyMs. The file then shows the switch off, with the stored ID
    // kept.
    EXPECT_FALSE(peer.take(ipc::Done, reply, NoReplyMs));
    EXPECT_EQ(peer.replyCount(), 0);
    THostOpt off;
    load(off);
    EXPECT_FALSE(off.fRelixSettings.fUseRelix);
    EXPECT_EQ(off.fRelixSettings.fRelixId, stored);

    // 50 keeps the stored ID.
    ASSERT_TRUE(peer.request(ipc::Start, ipc::Done, reply));
    THostOpt on;
    load(on);
    EXPECT_TRUE(on.fRelixSettings.fUseRelix);
    EXPECT_EQ(on.fRelixSettings.fRelixId, stored);

    // 40 always draws a new one.
    ASSERT_TRUE(peer.request(ipc::NewIdAndStart, ipc::Done, reply));
    THostOpt renewed;
    load(renewed);
    EXPECT_TRUE(renewed.fRelixSettings.fUseRelix);
    EXPECT_NE(renewed.fRelixSettings.fRelixId, stored);
    EXPECT_EQ(renewed.fRelixSettings.fRelixId.size(), 12);

    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    THostSessionManager status;
    status.unSerialize(reply.data);
    // The status already reports the ID drawn by NewIdAndStart.
    EXPECT_EQ(status.fRelixSettings.fRelixId, renewed.fRelixSettings.fRelixId);
}

TEST_F(SettingsIpc, StoringTheIdServerSettings)
{
    SettingsPeer peer(endpoint());
    TMyMessage reply;
    peer.send(ipc::Stop);
    // Stop has no reply, so the test polls the file until the switch-off is stored.
    ASSERT_TRUE(waitFor([&] { THostOpt o(file()); o.load(); return !o.fRelixSettings.fUseRelix; }, 5000));

    // While off: stored at once, nothing started.
    const QByteArray section = relixSection(QStringLiteral("123456789"), QStringLiteral("127.0.0.1"), false);
    // The section leaves fUseRelix false, matching the stopped state.
    ASSERT_TRUE(peer.request(ipc::StoreRelixSettings, ipc::Done, reply, section));
    THostOpt opt;
    load(opt);
    EXPECT_EQ(opt.fRelixSettings.fRelixId, QStringLiteral("123456789"));
    ASSERT_EQ(opt.fRelixSettings.fServerList.size(), 1);
    EXPECT_EQ(opt.fRelixSettings.fServerList[0]->fHostAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(opt.fRelixSettings.fServerList[0]->fPort, 4711);

    // Junk or nothing: the file stays byte for byte, the reply says why.
    const QByteArray bytes = fileBytes();
    const struct {
        const char *name;
        QByteArray data;
    } junk[] = {
        {"empty", QByteArray()},
        {"not xml", QByteArrayLiteral("this is not a section")},
        {"cut short", section.left(section.size() / 2)},
        // A text XML cannot carry: storing it would write a file that no
        // longer reads.
        {"entry holding U+FFFE",
         QByteArray(section).replace("<host_name>second</host_name>", "<host_name>sec&#xFFFE;ond</host_name>")},
    };
    for (const auto &c : junk) {
        SCOPED_TRACE(c.name);
        // Each bad payload draws Failed with a non-empty reason in string_param, and the file
        // keeps its exact bytes.
        ASSERT_TRUE(peer.request(ipc::StoreRelixSettings, ipc::Failed, reply, c.data));
        EXPECT_FALSE(reply.string_param.isEmpty());
        EXPECT_EQ(fileBytes(), bytes);
    }
}

// A Viewer's version record that holds a character XML cannot carry reads as
// the defaults: the status record stays readable and lists every session.
TEST_F(SettingsIpc, StatusReadsEverySessionWhateverAViewerCallsItself)
{
    const kolvo::viewer::Session plain = logonOk();
    kolvo::viewer::LogonOptions options;
    options.passwords = QStringList{Password};
    // Puts a character reference that XML cannot carry into the device name of the viewer's
    // version record.
    options.versionRecord = kolvo::viewer::wire::versionRecord().replace(
        "<device_name>test-viewer</device_name>", "<device_name>intruder&#xFFFF;</device_name>");
    ASSERT_TRUE(options.versionRecord.contains("&#xFFFF;"));
    const QString strangeId = kolvo::viewer::Viewer::newSessionId();
    const kolvo::viewer::LogonResult strange = viewer().logon(strangeId, options);
    ASSERT_TRUE(strange.ok()) << strange.error.toStdString();

    SettingsPeer peer(endpoint());
    TMyMessage reply;
    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    THostSessionManager status;
    // Refuse makes parsing fail on any such character, so success shows that the status text holds
    // none.
    ASSERT_TRUE(status.unSerializeText(reply.data, TMyXmlBase::TNonXmlChars::Refuse)) << reply.data.constData();
    EXPECT_TRUE(status.fEnabled);
    EXPECT_EQ(status.fRelixSettings.fRelixId.size(), 12);
    QMap<QString, QString> names;
    for (THostSession *session : status.fSessions)
        names[session->fId] = session->fPeerVersion.fDeviceName;
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(names.value(plain.id), QStringLiteral("test-viewer"));
    ASSERT_TRUE(names.contains(strangeId));
    // The strange session reports the TVersion default device name, because its whole version
    // record read as defaults.
    EXPECT_EQ(names.value(strangeId), TVersion().fDeviceName);
}

// Five Viewers whose names fill their logon messages: the host keeps only
// the start of each, so the status stays small and lists every session.
TEST_F(SettingsIpc, StatusListsEveryViewerWhateverLengthItsNameHas)
{
    constexpr int Viewers = 5;
    // Five names of 760,000 characters each, 3.8 million in all, yet the status must stay under 64
    // KiB.
    constexpr int NameLength = 760000;
    // Far below the bound on unsent replies, however many texts a session has.
    constexpr int SmallStatusBytes = 64 * 1024;
    const QString name = QString(QLatin1Char('n')).repeated(NameLength);
    QStringList ids;
    for (int i = 0; i < Viewers; ++i) {
        kolvo::viewer::LogonOptions options;
        options.passwords = QStringList{Password};
        options.deviceName = name;
        ids << kolvo::viewer::Viewer::newSessionId();
        const kolvo::viewer::LogonResult r = viewer().logon(ids.last(), options);
        ASSERT_TRUE(r.ok()) << r.error.toStdString();
    }

    SettingsPeer peer(endpoint());
    TMyMessage reply;
    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    EXPECT_LT(reply.data.size(), SmallStatusBytes);
    THostSessionManager status;
    ASSERT_TRUE(status.unSerializeText(reply.data, TMyXmlBase::TNonXmlChars::Refuse));
    QMap<QString, QString> names;
    for (THostSession *session : status.fSessions)
        names[session->fId] = session->fPeerVersion.fDeviceName;
    ASSERT_EQ(names.size(), Viewers);
    for (const QString &id : ids)
        EXPECT_TRUE(names.value(id) == name.left(TVersion::MaxPeerTextLength)) << names.value(id).size();
    // The channel serves on.
    EXPECT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
}

// A settings file holding a character XML cannot carry (our own writer never
// wrote one, but files from before did) loads with U+FFFD in its place.
class SettingsIpcStrayCharacter : public SettingsIpc
{
protected:
    // adjustSettings adds an entry named "second", and adjustSettingsText puts a control-character
    // reference inside that name in the written text.
    void adjustSettings(THostOpt &aOpt) override
    {
        auto *entry = new THostOptRelixServerEntity;
        entry->fHostName = QStringLiteral("second");
        entry->fHostAddress = QStringLiteral("127.0.0.1");
        aOpt.fRelixSettings.fServerList.append(entry);
    }
    void adjustSettingsText(QByteArray &aText) override
    {
        aText.replace("<host_name>second</host_name>", "<host_name>sec&#x1;ond</host_name>");
    }
};

TEST_F(SettingsIpcStrayCharacter, FileStillLoadsAndIsNotMovedAside)
{
    const QString stray = QStringLiteral("sec") + QChar(QChar::ReplacementCharacter) + QStringLiteral("ond");
    SettingsPeer peer(endpoint());
    TMyMessage reply;
    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    THostSessionManager status;
    ASSERT_TRUE(status.unSerializeText(reply.data, TMyXmlBase::TNonXmlChars::Refuse));
    ASSERT_EQ(status.fRelixSettings.fServerList.size(), 1);
    EXPECT_EQ(status.fRelixSettings.fServerList[0]->fHostName, stray);
    // The file stands where it was; the service has saved it since (its
    // certificate), with the replacement in place.
    EXPECT_EQ(QDir(fEnv.settingsDir()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("host_settings.xml")});
    // No "moved" in the service's stderr, together with the single-file listing above, shows the
    // file stayed where it was.
    EXPECT_FALSE(serviceStderr().contains(QStringLiteral("moved"))) << serviceStderr().toStdString();
    // The file now holds the replacement character as text in place of the reference.
    EXPECT_TRUE(fileBytes().contains("<host_name>" + stray.toUtf8() + "</host_name>")) << fileBytes().constData();
}

TEST_F(SettingsIpc, ExchangeAndPositionReplies)
{
    SettingsPeer peer(endpoint());
    TMyMessage reply;
    // The request's own code field and int_param are its payload.
    peer.send(ipc::RelixSettings, {}, 7654321);
    ASSERT_TRUE(peer.take(ipc::RelixSettings, reply));
    EXPECT_EQ(reply.int_param, 7654321);
    THostOptRelix relix;
    relix.unSerialize(reply.data);
    THostOpt opt;
    load(opt);
    EXPECT_EQ(relix.fRelixId, opt.fRelixSettings.fRelixId);

    ASSERT_TRUE(peer.request(ipc::PanelPosition, ipc::PanelPosition, reply));
    QDomDocument doc;
    // The panel-position reply is an XML document whose root element is notification_panel.
    ASSERT_TRUE(doc.setContent(reply.data));
    EXPECT_EQ(doc.documentElement().tagName(), QStringLiteral("notification_panel"));
}

TEST_F(SettingsIpc, UnknownCodesChangeNothing)
{
    SettingsPeer peer(endpoint());
    const QByteArray bytes = fileBytes();
    // Each code is sent without waiting, as none of them is a request the server answers.
    for (int code : {10, 999, 0, 70, 71}) {
        SCOPED_TRACE(code);
        peer.send(code);
    }
    TMyMessage reply;
    // A status request after them is answered, and nothing else was.
    ASSERT_TRUE(peer.request(ipc::GetStatus, ipc::GetStatus, reply));
    // The pause gives any late reply to the earlier codes time to arrive before the count is
    // checked.
    QThread::msleep(300);
    EXPECT_EQ(peer.replyCount(), 0);
    EXPECT_EQ(fileBytes(), bytes);
    // The stray codes neither changed the file nor stopped the service.
    EXPECT_TRUE(serviceAlive());
}

TEST_F(SettingsIpc, ConcurrentClientsLoseNoChange)
{
    const QByteArray section = relixSection(QStringLiteral("987654321"), QStringLiteral("127.0.0.9"), false);
    std::atomic<bool> stop{false};
    std::atomic<int> unreadable{0};
    std::atomic<int> statusReplies{0};
    // Reads the file over and over: every read finds a whole file.
    std::thread reader([&] {
        while (!stop) {
            THostOpt o(file());
            if (o.loadFile() != TOptBase::TLoadResult::Loaded)
                ++unreadable;
            QThread::msleep(5);
        }
    });
    // Keeps one channel busy with status requests for the whole run; at least one must be
    // answered.
    std::thread poller([&] {
        SettingsPeer p(endpoint());
        TMyMessage r;
        while (!stop) {
            if (p.request(ipc::GetStatus, ipc::GetStatus, r))
                ++statusReplies;
        }
    });
    {
        constexpr int Rounds = 6;
        // Stores the server section, then sets a new password, six times over.
        std::thread a([&] {
            SettingsPeer p(endpoint());
            TMyMessage r;
            for (int i = 0; i < Rounds; ++i) {
                EXPECT_TRUE(p.request(ipc::StoreRelixSettings, ipc::Done, r, section));
                EXPECT_TRUE(p.request(ipc::NewPassword, ipc::Done, r));
            }
        });
        // Draws a new ID, switches off without waiting for a reply, then sets a new password, six
        // times over.
        std::thread b([&] {
            SettingsPeer p(endpoint());
            TMyMessage r;
            for (int i = 0; i < Rounds; ++i) {
                EXPECT_TRUE(p.request(ipc::NewIdAndStart, ipc::Done, r));
                p.send(ipc::Stop);
                EXPECT_TRUE(p.request(ipc::NewPassword, ipc::Done, r));
            }
        });
        a.join();
        b.join();
    }
    stop = true;
    reader.join();
    poller.join();
    EXPECT_EQ(unreadable, 0);
    EXPECT_GT(statusReplies, 0);

    THostOpt opt;
    load(opt);
    // The server list of the stores survived every other client's change,
    // and the stored hash belongs to the stored password.
    ASSERT_EQ(opt.fRelixSettings.fServerList.size(), 1);
    // Only a's stores carry a server at 127.0.0.9. It surviving b's rounds shows that no write
    // replaced the section with an older record.
    EXPECT_EQ(opt.fRelixSettings.fServerList[0]->fHostAddress, QStringLiteral("127.0.0.9"));
    const QString password = opt.fSecurity.agentPwd();
    // Both threads set passwords, and the stored hash must belong to the stored password, not be
    // mixed from two requests.
    EXPECT_EQ(opt.fSecurity.fPwdHash, THostOptSecurity::makePasswordHash(password));
    EXPECT_TRUE(serviceAlive());
    EXPECT_TRUE(viewer().logon(kolvo::viewer::Viewer::newSessionId(), password).ok());
}
