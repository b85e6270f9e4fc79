/*
 * Tests the host settings record THostOpt and its sections. It covers the exact default file, full
 * save and load round trips, how missing or malformed elements read, port range checks, section
 * copies, auth kind bits, server lookups, the password hash, agent password encryption, and
 * keeping secrets out of debug output. Most tests run inside IsolatedEnv, build the path with
 * settingsFile, save with save(true) and read back through a second record with loadFile or load.
 * Tests that set the agent password first register the store key, and one decrypts the stored blob
 * apart with OpenSSL to check it.
 */
#include "common/global_const.h"
#include "common/hash_utils.h"
#include "common/my_encryption.h"
#include "host/records/host_opt.h"
#include "test_env.h"

#include <QDebug>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

using kolvo::test::IsolatedEnv;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file never equals expected
// non-empty text.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// A failed ASSERT here ends only this helper, not the calling test, because gtest assertions
// return from the current function.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Uses EXPECT rather than ASSERT because the function returns a value. A failed serialize is
// recorded, and whatever was written is still returned for comparison.
QByteArray textOf(TMyXmlBase &record)
{
    QByteArray out;
    EXPECT_TRUE(record.serialize(out));
    return out;
}

QString settingsFile(const IsolatedEnv &env)
{
    return env.settingsDir() + QStringLiteral("/host_settings.xml");
}

// The settings file of a new record, as it must stand on disk.
const char *const DefaultSettingsText =
    "<?xml version='1.0'?>\n"
    "<host_settings version=\"70511\">\n"
    " <host_general>\n"
    "  <port>5650</port>\n"
    "  <use_ipv6>false</use_ipv6>\n"
    "  <notification_panel>\n"
    "   <notification_panel_x>0</notification_panel_x>\n"
    "   <notification_panel_y>0</notification_panel_y>\n"
    "   <notification_panel_mini>false</notification_panel_mini>\n"
    "  </notification_panel>\n"
    " </host_general>\n"
    " <host_security>\n"
    "  <auth_kind>0</auth_kind>\n"
    "  <pwd_hash></pwd_hash>\n"
    "  <ap></ap>\n"
    "  <user_permissions_ask>false</user_permissions_ask>\n"
    "  <user_permissions_interval>10</user_permissions_interval>\n"
    "  <user_permissions_allow_default>false</user_permissions_allow_default>\n"
    "  <user_permissions_only_if_user_logged_on>false</user_permissions_only_if_user_logged_on>\n"
    "  <my_user_access_list>\n"
    "   <user_access_list/>\n"
    "  </my_user_access_list>\n"
    " </host_security>\n"
    " <host_certificte>\n"
    "  <certificate></certificate>\n"
    "  <private_key></private_key>\n"
    " </host_certificte>\n"
    " <host_relix_settings>\n"
    "  <use_relix>false</use_relix>\n"
    "  <relix></relix>\n"
    "  <selected_server_id></selected_server_id>\n"
    "  <server_list/>\n"
    " </host_relix_settings>\n"
    "</host_settings>\n";

// Checks each field against what a newly constructed record holds. It is used on new records, on
// records read from the default file, and after a load of a missing file.
void expectConstructionValues(THostOpt &opt)
{
    EXPECT_EQ(opt.fGeneral.fPort, 5650);
    EXPECT_FALSE(opt.fGeneral.fUseIpv6);
    EXPECT_EQ(opt.fGeneral.fNotificationPanel.fNotificationPanelX, 0);
    EXPECT_EQ(opt.fGeneral.fNotificationPanel.fNotificationPanelY, 0);
    EXPECT_FALSE(opt.fGeneral.fNotificationPanel.fNotificationPanelMini);
    EXPECT_EQ(opt.fSecurity.fAuthKind, 0u);
    EXPECT_TRUE(opt.fSecurity.fPwdHash.isEmpty());
    EXPECT_TRUE(opt.fSecurity.fAgentPwdEncoded.isEmpty());
    EXPECT_FALSE(opt.fSecurity.fUserPermissionsAsk);
    EXPECT_EQ(opt.fSecurity.fUserPermissionsInterval, 10);
    EXPECT_FALSE(opt.fSecurity.fUserPermissionsAllowDefault);
    EXPECT_FALSE(opt.fSecurity.fUserPermissionsOnlyIfUserLoggedOn);
    EXPECT_TRUE(opt.fSecurity.fUserAccessList.fItems.isEmpty());
    EXPECT_TRUE(opt.fCertificate.fCertificate.isEmpty());
    EXPECT_TRUE(opt.fCertificate.fPrivateKey.isEmpty());
    EXPECT_FALSE(opt.fRelixSettings.fUseRelix);
    EXPECT_TRUE(opt.fRelixSettings.fRelixId.isEmpty());
    EXPECT_TRUE(opt.fRelixSettings.fSelectedServerId.isEmpty());
    EXPECT_TRUE(opt.fRelixSettings.fServerList.isEmpty());
    EXPECT_EQ(opt.fSectionMask, 15u);
}

// Registers the fixed key the way start-up does, from the store-key setting.
QByteArray registerStoreKey()
{
    QByteArray key;
    QString error;
    // storeKey fills key from the store-key setting and reports any failure in error. When the
    // setting is unset, the key is GlobalConst::SimpleCryptKey, as the agent password test checks.
    EXPECT_TRUE(GlobalConst::storeKey(key, error)) << error.toStdString();
    // The key is returned so callers can compare it or decrypt with it on their own.
    TMyEncryption::initSimpleEncryption(TMyEncryption::Bytes(key.begin(), key.end()));
    return key;
}

// Independent AES-256-CBC decryption of a stored blob's cipher part.
bool opensslDecrypt(const QByteArray &key, const QByteArray &blob, QByteArray &plain)
{
    // AES-256 needs a 32-byte key. The blob must hold the 4-byte header, the 16-byte IV and at
    // least one cipher byte.
    if (key.size() != 32 || blob.size() <= 20)
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const QByteArray iv = blob.mid(4, 16);
    const QByteArray cipher = blob.mid(20);
    // Leaves one extra block of room, because the decrypt calls together may write up to the input
    // size plus one block.
    plain.resize(cipher.size() + 16);
    int n1 = 0, n2 = 0;
    // The chain stops at the first failed call. A wrong key or broken padding normally fails at
    // the final step.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key.constData()),
                                 reinterpret_cast<const unsigned char *>(iv.constData())) == 1
              && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &n1,
                                   reinterpret_cast<const unsigned char *>(cipher.constData()),
                                   cipher.size()) == 1
              && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // On failure plain is emptied, so callers never see partial output. On success it holds the n1
    // bytes from the update plus the n2 bytes from the final step.
    plain.resize(ok ? n1 + n2 : 0);
    return ok;
}

// Saves one environment variable on construction and restores it on destruction, or unsets it if
// it was unset before. A test may therefore change the variable freely inside its scope.
class EnvVarGuard
{
public:
    explicit EnvVarGuard(const char *name) : fName(name), fWasSet(qEnvironmentVariableIsSet(name)),
                                             fOld(qgetenv(name)) {}
    ~EnvVarGuard()
    {
        if (fWasSet)
            qputenv(fName, fOld);
        else
            qunsetenv(fName);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard. The tests pass a constant.
    const char *fName;
    // Tells an unset variable apart from one set to an empty value, which the saved bytes alone
    // cannot do.
    bool fWasSet;
    QByteArray fOld;
};

} // namespace

// The new record is saved and compared byte for byte with DefaultSettingsText. It is then read
// into a second record, which must hold the same values and write the same text.
TEST(HostOpt, NewRecordIsWrittenExactlyAndReadsBackEqual)
{
    IsolatedEnv env;
    const QString file = settingsFile(env);
    THostOpt opt(file);
    expectConstructionValues(opt);
    ASSERT_TRUE(opt.save(true));
    const QByteArray onDisk = readAll(file);
    EXPECT_EQ(onDisk.toStdString(), std::string(DefaultSettingsText));

    THostOpt back(file);
    EXPECT_EQ(back.loadFile(), TOptBase::TLoadResult::Loaded);
    expectConstructionValues(back);
    EXPECT_EQ(textOf(back), onDisk);
}

// Sets every field to a value other than its default, saves, and checks that a record reading the
// file writes identical text.
TEST(HostOpt, EveryFieldSurvivesSaveAndLoad)
{
    IsolatedEnv env;
    // The key is registered before setAgentPwd, so the password can be encrypted now and decrypted
    // after loading.
    registerStoreKey();
    const QString file = settingsFile(env);
    THostOpt opt(file);
    opt.fGeneral.fPort = 6123;
    opt.fGeneral.fUseIpv6 = true;
    opt.fGeneral.fNotificationPanel.fNotificationPanelX = -40;
    opt.fGeneral.fNotificationPanel.fNotificationPanelY = 900;
    opt.fGeneral.fNotificationPanel.fNotificationPanelMini = true;
    opt.fSecurity.fAuthKind = 0xFFFFFFFFu; // all bits: travels as -1
    opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(QStringLiteral("1234"));
    ASSERT_TRUE(opt.fSecurity.setAgentPwd(QStringLiteral("1234")));
    opt.fSecurity.fUserPermissionsAsk = true;
    opt.fSecurity.fUserPermissionsInterval = 30000;
    opt.fSecurity.fUserPermissionsAllowDefault = true;
    opt.fSecurity.fUserPermissionsOnlyIfUserLoggedOn = true;
    auto *user = new TUserPwdAccessItem;
    // Markup characters, quotes and a non-ASCII letter check escaping and encoding in both
    // directions.
    user->fUserName = QStringLiteral("admin <&> \"ü\"");
    user->fAccessMask = 959;
    user->fActive = true;
    opt.fSecurity.fUserAccessList.fItems.append(user);
    // The length 31 covers the 30 written bytes plus the literal's terminating zero, so the value
    // carries a control byte, a high byte and a zero byte.
    opt.fCertificate.fCertificate = QByteArray("-----BEGIN CERTIFICATE-----\n\x01\xff", 31);
    // A long binary value: 3000 bytes of 0x7f.
    opt.fCertificate.fPrivateKey = QByteArray(3000, '\x7f');
    opt.fRelixSettings.fUseRelix = true;
    opt.fRelixSettings.fRelixId = QStringLiteral("555123456781");
    for (int i = 0; i < 2; ++i) {
        auto *entry = new THostOptRelixServerEntity;
        entry->fHostName = QStringLiteral("Server %1").arg(i);
        entry->fHostAddress = QStringLiteral("id%1.example.test").arg(i);
        entry->fPort = 6000 + i;
        entry->fUseIpv6 = i == 1;
        entry->fUsePin = true;
        entry->fPin = QStringLiteral("pin-%1").arg(i);
        entry->fBuiltIn = true;
        opt.fRelixSettings.fServerList.append(entry);
    }
    // Selects the second entry by its id, so the same entry must come back as the current server
    // after loading.
    opt.fRelixSettings.fSelectedServerId = opt.fRelixSettings.fServerList[1]->fId;
    ASSERT_TRUE(opt.save(true));

    THostOpt back(file);
    ASSERT_EQ(back.loadFile(), TOptBase::TLoadResult::Loaded);
    // Comparing the text of both records checks every stored field at once. The direct checks
    // below cover values whose text alone proves nothing, such as the decrypted password.
    EXPECT_EQ(textOf(back), textOf(opt));
    EXPECT_EQ(back.fSecurity.fAuthKind, 0xFFFFFFFFu);
    EXPECT_EQ(back.fSecurity.agentPwd(), QStringLiteral("1234"));
    ASSERT_EQ(back.fSecurity.fUserAccessList.fItems.size(), 1);
    EXPECT_EQ(back.fSecurity.fUserAccessList.fItems[0]->fUserName, user->fUserName);
    EXPECT_EQ(back.fCertificate.fCertificate, opt.fCertificate.fCertificate);
    ASSERT_EQ(back.fRelixSettings.fServerList.size(), 2);
    // The built-in mark is never stored.
    EXPECT_FALSE(back.fRelixSettings.fServerList[0]->fBuiltIn);
    EXPECT_FALSE(readAll(file).contains("built"));
    THostOptRelixServerEntity *current = back.fRelixSettings.getCurrentServer();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->fHostAddress, QStringLiteral("id1.example.test"));
    EXPECT_EQ(current->fPort, 6001);
}

// Writes a hand-made file and checks what each part reads as. The file has a foreign root name,
// bad values, missing elements and unknown children.
TEST(HostOpt, MissingEmptyAndMalformedElementsReadTheirDefaults)
{
    IsolatedEnv env;
    const QString file = settingsFile(env);
    THostOpt writer(file);
    ASSERT_TRUE(writer.save(true)); // creates the folder
    writeFile(file,
              "<?xml version='1.0'?>\n"
              "<something_else>\n"
              " <host_general>\n"
              "  <port>12a</port>\n"
              "  <use_ipv6>True</use_ipv6>\n"
              " </host_general>\n"
              " <host_security>\n"
              "  <auth_kind></auth_kind>\n"
              "  <pwd_hash></pwd_hash>\n"
              "  <user_permissions_ask>1</user_permissions_ask>\n"
              "  <user_permissions_allow_default>true</user_permissions_allow_default>\n"
              " </host_security>\n"
              " <host_relix_settings>\n"
              "  <use_relix>true</use_relix>\n"
              "  <relix> 555 </relix>\n"
              "  <server_list>\n"
              "   <host_relix_server_entity><host_address>a.test</host_address><port></port></host_relix_server_entity>\n"
              "   <other_entity id='{x}'><host_address>skipped</host_address></other_entity>\n"
              "   <host_relix_server_entity id='{B}'><port>x</port><use_pin>yes</use_pin></host_relix_server_entity>\n"
              "  </server_list>\n"
              " </host_relix_settings>\n"
              "</something_else>\n");

    THostOpt opt(file);
    // Loading succeeds even though the root element has another name.
    ASSERT_EQ(opt.loadFile(), TOptBase::TLoadResult::Loaded);
    // The text 12a is not a number, so the port reads as the default. Neither True nor 1 reads as
    // true for the flags below.
    EXPECT_EQ(opt.fGeneral.fPort, 5650);
    EXPECT_FALSE(opt.fGeneral.fUseIpv6);
    EXPECT_EQ(opt.fGeneral.fNotificationPanel.fNotificationPanelX, 0);
    EXPECT_EQ(opt.fSecurity.fAuthKind, 0u);
    EXPECT_EQ(opt.fSecurity.fPwdHash, QString());
    EXPECT_EQ(opt.fSecurity.fAgentPwdEncoded, QString());
    EXPECT_FALSE(opt.fSecurity.fUserPermissionsAsk);
    EXPECT_TRUE(opt.fSecurity.fUserPermissionsAllowDefault);
    // A present security section without the element reads 0, not 10.
    EXPECT_EQ(opt.fSecurity.fUserPermissionsInterval, 0);
    EXPECT_TRUE(opt.fSecurity.fUserAccessList.fItems.isEmpty());
    // The missing certificate section keeps the new record's values.
    EXPECT_TRUE(opt.fCertificate.fCertificate.isEmpty());
    EXPECT_TRUE(opt.fRelixSettings.fUseRelix);
    // Text values are kept exactly as written, with their spaces.
    EXPECT_EQ(opt.fRelixSettings.fRelixId, QStringLiteral(" 555 "));
    // The other_entity child is skipped, which leaves the two host_relix_server_entity entries in
    // file order.
    ASSERT_EQ(opt.fRelixSettings.fServerList.size(), 2);
    EXPECT_EQ(opt.fRelixSettings.fServerList[0]->fId, QString());
    EXPECT_EQ(opt.fRelixSettings.fServerList[0]->fHostAddress, QStringLiteral("a.test"));
    // Empty and non-numeric entity ports read 5655, the entity default, which differs from the
    // general default 5650.
    EXPECT_EQ(opt.fRelixSettings.fServerList[0]->fPort, 5655);
    EXPECT_EQ(opt.fRelixSettings.fServerList[1]->fId, QStringLiteral("{B}"));
    EXPECT_EQ(opt.fRelixSettings.fServerList[1]->fPort, 5655);
    // The text yes does not read as true.
    EXPECT_FALSE(opt.fRelixSettings.fServerList[1]->fUsePin);
    // An empty selection is the default server, never an entry without id.
    EXPECT_EQ(opt.fRelixSettings.getCurrentServer(), nullptr);

    // Without any security section the new record's 10 stays.
    writeFile(file, "<host_settings><host_general><port>7001</port></host_general></host_settings>");
    THostOpt other(file);
    ASSERT_EQ(other.loadFile(), TOptBase::TLoadResult::Loaded);
    EXPECT_EQ(other.fGeneral.fPort, 7001);
    EXPECT_EQ(other.fSecurity.fUserPermissionsInterval, 10);
}

// Each text goes into both the general port and one server entry's port. Values from 1 to 65535
// are kept. Zero, negatives, values above 65535 and empty text read the section's default.
TEST(HostOpt, PortOutsideTheValidRangeReadsAsTheDefault)
{
    struct Case
    {
        const char *text;
        int general;
        int entity;
    };
    // 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits. It must read as the default, not
    // as port 1.
    const Case cases[] = {
        {"1", 1, 1},           {"65535", 65535, 65535}, {"5650", 5650, 5650},
        {"0", 5650, 5655},     {"-1", 5650, 5655},      {"65536", 5650, 5655},
        {"70000", 5650, 5655}, {"4294967297", 5650, 5655}, {"", 5650, 5655},
    };
    for (const Case &c : cases) {
        const QByteArray text = QByteArray("<host_settings><host_general><port>") + c.text
                                + "</port></host_general><host_relix_settings><server_list>"
                                  "<host_relix_server_entity id='{a}'><port>"
                                + c.text + "</port></host_relix_server_entity></server_list>"
                                           "</host_relix_settings></host_settings>";
        // Only unSerialize is called, with the text built above, so this path is never saved or
        // loaded.
        THostOpt opt(QStringLiteral("/nonexistent/never-written.xml"));
        opt.unSerialize(text);
        EXPECT_EQ(opt.fGeneral.fPort, c.general) << c.text;
        ASSERT_EQ(opt.fRelixSettings.fServerList.size(), 1) << c.text;
        EXPECT_EQ(opt.fRelixSettings.fServerList[0]->fPort, c.entity) << c.text;
    }
}

// Loading twice into the same record must replace the server list, not append to it. Three saved
// entries must read back as three, not six.
TEST(HostOpt, ReloadingKeepsEachServerEntryOnce)
{
    IsolatedEnv env;
    const QString file = settingsFile(env);
    THostOpt opt(file);
    for (int i = 0; i < 3; ++i)
        opt.fRelixSettings.fServerList.append(new THostOptRelixServerEntity);
    ASSERT_TRUE(opt.save(true));
    THostOpt back(file);
    back.load();
    back.load();
    EXPECT_EQ(back.fRelixSettings.fServerList.size(), 3);
    // Loading a missing file afterwards gives a new record's values again.
    QFile::remove(file);
    EXPECT_EQ(back.loadFile(), TOptBase::TLoadResult::Missing);
    expectConstructionValues(back);
}

// assign copies a single section with entries of its own. A section written alone carries its own
// root element with the version attribute.
TEST(HostOpt, SectionsTravelAndCopyAlone)
{
    THostOptRelix relix;
    relix.fRelixId = QStringLiteral("123456789");
    relix.fServerList.append(new THostOptRelixServerEntity);
    relix.fServerList[0]->fHostAddress = QStringLiteral("x.test");
    THostOptRelix copy;
    copy.assign(relix);
    ASSERT_EQ(copy.fServerList.size(), 1);
    EXPECT_NE(copy.fServerList[0], relix.fServerList[0]); // entries of its own
    EXPECT_EQ(copy.fServerList[0]->fId, relix.fServerList[0]->fId);
    EXPECT_EQ(textOf(copy), textOf(relix));
    EXPECT_TRUE(textOf(relix).contains("<host_relix_settings version=\"70511\">"));

    THostOptSecurity security;
    security.fPwdHash = QStringLiteral("abc");
    THostOptSecurity securityCopy;
    securityCopy.assign(security);
    EXPECT_EQ(securityCopy.fPwdHash, QStringLiteral("abc"));
    // The copy of a default security section keeps the interval 10 that the constructor sets.
    EXPECT_EQ(securityCopy.fUserPermissionsInterval, 10);
}

// Kind values act as bit masks. setAuthKindActive sets or clears every bit of kind, and
// isAuthKindActive needs all of those bits set. For example, clearing kind 5 from 7 gives 2. Mask
// 2 does not make kind 3 active, because bit 0 is missing.
TEST(HostOpt, AuthKindBits)
{
    struct Case
    {
        uint before;
        uint kind;
        bool on;
        uint after;
    };
    const Case cases[] = {
        {3, 1, false, 2}, {0, 1, true, 1}, {2, 1, true, 3}, {1, 1, true, 1}, {6, 1, false, 6}, {7, 5, false, 2},
    };
    for (const Case &c : cases) {
        THostOptSecurity s;
        s.fAuthKind = c.before;
        s.setAuthKindActive(c.kind, c.on);
        EXPECT_EQ(s.fAuthKind, c.after) << c.before << " " << c.kind << " " << c.on;
    }
    THostOptSecurity s;
    for (uint mask : {0u, 1u, 6u, 0xFFFFFFFFu}) {
        s.fAuthKind = mask;
        // Kind 0 needs no bits, so it reads as active under any mask, even 0.
        EXPECT_TRUE(s.isAuthKindActive(0)) << mask;
    }
    s.fAuthKind = 2;
    EXPECT_FALSE(s.isAuthKindActive(1));
    EXPECT_FALSE(s.isAuthKindActive(3));
    s.fAuthKind = 3;
    EXPECT_TRUE(s.isAuthKindActive(3));
}

// Ids match without regard to case. An empty or unmatched selection gives no current server rather
// than falling back to the first entry.
TEST(HostOpt, ServerLookupsIgnoreCaseAndSelectNothingByDefault)
{
    THostOptRelix relix;
    EXPECT_EQ(relix.getCurrentServer(), nullptr); // empty list
    auto *a = new THostOptRelixServerEntity;
    auto *b = new THostOptRelixServerEntity;
    a->fId = QStringLiteral("{abcdef01-0000-0000-0000-00000000000a}");
    b->fId = QStringLiteral("{abcdef01-0000-0000-0000-00000000000b}");
    relix.fServerList = {a, b};
    EXPECT_EQ(relix.getServerById(QStringLiteral("{ABCDEF01-0000-0000-0000-00000000000B}")), b);
    EXPECT_EQ(relix.getServerById(QStringLiteral("{nothing}")), nullptr);
    EXPECT_EQ(relix.getCurrentServer(), nullptr); // nothing selected
    relix.fSelectedServerId = QStringLiteral("{no-such-entry}");
    EXPECT_EQ(relix.getCurrentServer(), nullptr);
    relix.fSelectedServerId = a->fId.toUpper();
    EXPECT_EQ(relix.getCurrentServer(), a);
    relix.clearServerList();
    EXPECT_TRUE(relix.fServerList.isEmpty());
    // The selection still names the removed entry, but after clearServerList it finds nothing.
    EXPECT_EQ(relix.getCurrentServer(), nullptr);
}

TEST(HostOpt, PasswordHashIsScryptWithTheFixedSalt)
{
    // scrypt(N 16384, r 8, p 1, 64 bytes) of the UTF-8 password with the salt
    // "tzq_lock_7315", computed apart from this program.
    struct Case
    {
        QString password;
        const char *hex;
    };
    const Case cases[] = {
        {QStringLiteral("correct horse"),
         "de235521f6437373f1a6083666b70add6ce507ff5621703febe66211c7ff073a"
         "7a054a82f30b305415e7a65c7ed0b0d559afe07bd01413a6f2926e815b72e198"},
        {QString::fromUtf8("пароль-1"),
         "73a87596347196b51fc3ce283a4520757257679e799652614bea03e5c63489eb"
         "9fdd2ae7b42a919eb01f60c2a831167f7637e6ffb0a8239bc4b2f6388df71ec9"},
        {QString(), ""},
    };
    // An empty password gives an empty string, not a hash of empty input.
    for (const Case &c : cases)
        EXPECT_EQ(THostOptSecurity::makePasswordHash(c.password).toStdString(), std::string(c.hex));
}

// Two cases: the setting unset, and a custom hex key. In each, the stored blob must decrypt apart
// from this program under the expected key, and agentPwd must return the password.
TEST(HostOpt, AgentPasswordDecryptsUnderTheStoreKey)
{
    const QString password = QString::fromUtf8("pässwörd 7");
    struct Case
    {
        const char *setting; // null: unset
        QByteArray expectedKey;
    };
    const QByteArray custom =
        QByteArray::fromHex("00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978");
    // The custom setting mixes upper and lower case hex, and it still reads to the same key bytes.
    const Case cases[] = {
        {nullptr, GlobalConst::SimpleCryptKey},
        {"00112233445566778899AABBCCDDEEFF0123456789abcdef0f1e2d3c4b5a6978", custom},
    };
    // The guard puts the real setting back after the loop has changed it.
    EnvVarGuard guard(GlobalConst::StoreKeyVariable);
    for (const Case &c : cases) {
        if (c.setting)
            qputenv(GlobalConst::StoreKeyVariable, c.setting);
        else
            qunsetenv(GlobalConst::StoreKeyVariable);
        EXPECT_EQ(registerStoreKey(), c.expectedKey);

        THostOptSecurity s;
        ASSERT_TRUE(s.setAgentPwd(password));
        const QByteArray blob = THashUtils::Base64ToData(s.fAgentPwdEncoded);
        // More than 20 bytes means the 4-byte header and the 16-byte IV that opensslDecrypt
        // expects, plus cipher bytes.
        ASSERT_GT(blob.size(), 20);
        quint32 header = 0;
        std::memcpy(&header, blob.constData(), 4);
        EXPECT_EQ(header, 70511u); // little-endian on this host
        QByteArray plain;
        ASSERT_TRUE(opensslDecrypt(c.expectedKey, blob, plain));
        EXPECT_EQ(plain, password.toUtf8());
        EXPECT_EQ(s.agentPwd(), password);
        // The plain password must not appear in the stored text.
        EXPECT_FALSE(s.fAgentPwdEncoded.contains(QStringLiteral("pässwörd")));
    }

    THostOptSecurity s;
    // An empty password is stored as empty text, and that reads back as no password.
    EXPECT_TRUE(s.setAgentPwd(QString()));
    EXPECT_EQ(s.fAgentPwdEncoded, QString());
    EXPECT_EQ(s.agentPwd(), QString());
    // What does not decode or decrypt reads as no password.
    for (const char *bad : {"!!!", "AAAA", "cGxhaW4gdGV4dCBvZiBzb21lIGxlbmd0aCBhbmQgbW9yZQ=="}) {
        s.fAgentPwdEncoded = QString::fromLatin1(bad);
        EXPECT_EQ(s.agentPwd(), QString()) << bad;
    }
}

namespace {
// Collects every message while captureMessage is installed. The test that uses it clears it first.
QStringList gCaptured;
// Keeps only the message text and ignores its type and context.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    gCaptured.append(msg);
}
} // namespace

TEST(HostOpt, PasswordAndPinNeverReachTheDebugStream)
{
    IsolatedEnv env;
    registerStoreKey();
    const QString password = QStringLiteral("Sekr1t-Pa55");
    const QString pin = QStringLiteral("PIN-8642");
    gCaptured.clear();
    // Every category's debug lines, which are off by default.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    // The previous handler is kept so it can be put back afterwards.
    QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    {
        // The records live in an inner block, so anything they log while being destroyed is still
        // captured.
        THostOpt opt(settingsFile(env));
        opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(password);
        opt.fSecurity.setAgentPwd(password);
        auto *entry = new THostOptRelixServerEntity;
        entry->fUsePin = true;
        entry->fPin = pin;
        opt.fRelixSettings.fServerList.append(entry);
        // Saving, loading and agentPwd are the steps that handle the password and the pin.
        opt.save(true);
        THostOpt back(settingsFile(env));
        back.load();
        back.fSecurity.agentPwd();
        // Guarantees at least one captured line even if the records log nothing.
        qDebug() << "marker line";
    }
    qInstallMessageHandler(previous);
    // Clears the filter rules again so later tests do not get debug output.
    QLoggingCategory::setFilterRules(QString());
    ASSERT_FALSE(gCaptured.isEmpty()); // the capture works
    // No captured line may contain either secret.
    for (const QString &line : qAsConst(gCaptured)) {
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
        EXPECT_FALSE(line.contains(pin)) << line.toStdString();
    }
}
