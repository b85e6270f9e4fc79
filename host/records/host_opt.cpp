/*
 * Reads and writes the host settings as XML, one element per section, and turns the access
 * password into its stored forms. Each section record writes its fields as child elements of its
 * own element and reads each back with a default when the element is missing. THostOpt drives the
 * sections selected by fSectionMask, always in the order general, security, certificate, Relix.
 * The password helpers derive a hex scrypt hash for checking and a base64 encrypted copy for
 * display; the copy is read and written under the record's mutex.
 */
#include "host/records/host_opt.h"

#include "common/hash_utils.h"
#include "common/my_encryption.h"
#include "common/scrypt.h"

THostOptNotificationPanel::THostOptNotificationPanel()
{
    fXmlRootName = QStringLiteral("notification_panel");
}

THostOptNotificationPanel::~THostOptNotificationPanel() = default;

void THostOptNotificationPanel::serializeToNode(QDomElement &element)
{
    writeInt32NodeValue(element, QStringLiteral("notification_panel_x"), fNotificationPanelX);
    writeInt32NodeValue(element, QStringLiteral("notification_panel_y"), fNotificationPanelY);
    writeBoolNodeValue(element, QStringLiteral("notification_panel_mini"), fNotificationPanelMini);
}

void THostOptNotificationPanel::unSerializeFromNode(QDomElement &element)
{
    // Missing elements read as 0, 0 and false, the same values a new record starts with.
    fNotificationPanelX = readInt32NodeValue(element, QStringLiteral("notification_panel_x"), 0);
    fNotificationPanelY = readInt32NodeValue(element, QStringLiteral("notification_panel_y"), 0);
    fNotificationPanelMini = readBoolNodeValue(element, QStringLiteral("notification_panel_mini"), false);
}

// ---------------------------------------------------------------------------

THostOptGeneral::THostOptGeneral()
{
    fXmlRootName = QStringLiteral("host_general");
}

THostOptGeneral::~THostOptGeneral() = default;

void THostOptGeneral::serializeToNode(QDomElement &element)
{
    writeInt32NodeValue(element, QStringLiteral("port"), fPort);
    writeBoolNodeValue(element, QStringLiteral("use_ipv6"), fUseIpv6);
    // The panel record writes its own "notification_panel" element nested under this one.
    fNotificationPanel.serializeToParentNode(element);
}

void THostOptGeneral::unSerializeFromNode(QDomElement &element)
{
    // A stored port of 0 or 70000 reads as 5650, as does a missing element; 443 is kept.
    fPort = validPort(readInt32NodeValue(element, QStringLiteral("port"), DefaultPort), DefaultPort);
    fUseIpv6 = readBoolNodeValue(element, QStringLiteral("use_ipv6"), false);
    fNotificationPanel.unSerializeFromParentNode(element);
}

// ---------------------------------------------------------------------------

THostOptSecurity::THostOptSecurity()
{
    fXmlRootName = QStringLiteral("host_security");
}

THostOptSecurity::~THostOptSecurity() = default;

void THostOptSecurity::serializeToNode(QDomElement &element)
{
    // The mask travels as a signed decimal, as older files hold it.
    writeInt32NodeValue(element, QStringLiteral("auth_kind"), static_cast<int>(fAuthKind));
    writeStringNodeValue(element, QStringLiteral("pwd_hash"), fPwdHash);
    // Holds the base64 encrypted copy produced by setAgentPwd, never the clear password.
    writeStringNodeValue(element, QStringLiteral("ap"), fAgentPwdEncoded);
    writeBoolNodeValue(element, QStringLiteral("user_permissions_ask"), fUserPermissionsAsk);
    writeInt32NodeValue(element, QStringLiteral("user_permissions_interval"), fUserPermissionsInterval);
    writeBoolNodeValue(element, QStringLiteral("user_permissions_allow_default"), fUserPermissionsAllowDefault);
    writeBoolNodeValue(element, QStringLiteral("user_permissions_only_if_user_logged_on"),
                       fUserPermissionsOnlyIfUserLoggedOn);
    fUserAccessList.serializeToParentNode(element);
}

void THostOptSecurity::unSerializeFromNode(QDomElement &element)
{
    // The signed value is cast back bit for bit: a mask with every bit set, written as -1, reads
    // as 4294967295, so isAuthKindActive sees the same bits that were saved.
    fAuthKind = static_cast<uint>(readInt32NodeValue(element, QStringLiteral("auth_kind"), 0));
    // A missing hash reads as "", the same value makePasswordHash gives for an empty password or a
    // failed derivation.
    fPwdHash = readStringNodeValue(element, QStringLiteral("pwd_hash"), QString());
    fAgentPwdEncoded = readStringNodeValue(element, QStringLiteral("ap"), QString());
    fUserPermissionsAsk = readBoolNodeValue(element, QStringLiteral("user_permissions_ask"), false);
    // A present section without the element reads 0, unlike a new record.
    fUserPermissionsInterval = readInt32NodeValue(element, QStringLiteral("user_permissions_interval"), 0);
    fUserPermissionsAllowDefault =
        readBoolNodeValue(element, QStringLiteral("user_permissions_allow_default"), false);
    fUserPermissionsOnlyIfUserLoggedOn =
        readBoolNodeValue(element, QStringLiteral("user_permissions_only_if_user_logged_on"), false);
    fUserAccessList.unSerializeFromParentNode(element);
}

QString THostOptSecurity::makePasswordHash(const QString &password)
{
    // An empty password yields no hash at all rather than the hash of an empty string.
    if (password.isEmpty())
        return QString();
    QByteArray hash;
    // A failed derivation also yields "", so the result alone cannot tell it from an empty
    // password.
    if (!TSCrypt::scrypt(password, hash))
        return QString();
    // toHex writes two lower-case hex digits per byte, so a 64-byte hash becomes the 128
    // characters the header describes.
    return QString::fromLatin1(hash.toHex());
}

QString THostOptSecurity::agentPwd()
{
    // The lock keeps a concurrent setAgentPwd from replacing the stored copy while it is decoded.
    QMutexLocker locker(fMutex);
    if (fAgentPwdEncoded.isEmpty())
        return QString();
    QByteArray data = THashUtils::Base64ToData(fAgentPwdEncoded);
    // Decryption works in place on data; an empty base64 decode or a failed decryption both yield
    // "" rather than partial bytes.
    if (data.isEmpty() || !TMyEncryptionQt::decryptData(TMyEncryption::simpleEncKeyHandle(), data))
        return QString();
    return QString::fromUtf8(data);
}

bool THostOptSecurity::setAgentPwd(const QString &password)
{
    QMutexLocker locker(fMutex);
    // An empty password clears the copy and counts as success, since nothing needs encrypting.
    if (password.isEmpty()) {
        fAgentPwdEncoded.clear();
        return true;
    }
    QByteArray data = password.toUtf8();
    if (!TMyEncryptionQt::encryptData(TMyEncryption::simpleEncKeyHandle(), data)) {
        // Never fall back to anything the clear password could be read from.
        fAgentPwdEncoded.clear();
        return false;
    }
    // Base64 lets the encrypted bytes sit in an XML text element; agentPwd reverses it before
    // decrypting.
    fAgentPwdEncoded = THashUtils::DataToBase64(data);
    return true;
}

// ---------------------------------------------------------------------------

THostOptCertificte::THostOptCertificte()
{
    fXmlRootName = QStringLiteral("host_certificte");
}

THostOptCertificte::~THostOptCertificte() = default;

void THostOptCertificte::serializeToNode(QDomElement &element)
{
    writeDataNodeValue(element, QStringLiteral("certificate"), fCertificate);
    writeDataNodeValue(element, QStringLiteral("private_key"), fPrivateKey);
}

void THostOptCertificte::unSerializeFromNode(QDomElement &element)
{
    // Both are read with no default, unlike the other sections' fields.
    fCertificate = readDataNodeValue(element, QStringLiteral("certificate"));
    fPrivateKey = readDataNodeValue(element, QStringLiteral("private_key"));
}

// ---------------------------------------------------------------------------

THostOpt::THostOpt(const QString &fileName) : TOptBase(fileName)
{
    fXmlRootName = QStringLiteral("host_settings");
}

THostOpt::~THostOpt() = default;

void THostOpt::serializeToNode(QDomElement &element)
{
    // Only sections whose bit is set are written; with the mask at SectionSecurity (2) the output
    // holds host_security alone.
    if (fSectionMask & SectionGeneral)
        fGeneral.serializeToParentNode(element);
    if (fSectionMask & SectionSecurity)
        fSecurity.serializeToParentNode(element);
    if (fSectionMask & SectionCertificate)
        fCertificate.serializeToParentNode(element);
    if (fSectionMask & SectionRelix)
        fRelixSettings.serializeToParentNode(element);
}

namespace {
// Puts a section back to the values of a new record: its read rules alone
// would give some fields their "missing element" value instead.
template <typename TSectionRecord>
void renew(TSectionRecord &section)
{
    // A default-constructed record carries the member initializers, so for example
    // fUserPermissionsInterval returns to 10 here, whereas reading a present host_security without
    // that element gives 0.
    TSectionRecord fresh;
    section.assign(fresh);
}
} // namespace

void THostOpt::unSerializeFromNode(QDomElement &element)
{
    // A null element resets each masked section to a new record's values; sections outside the
    // mask keep theirs.
    if (element.isNull()) {
        if (fSectionMask & SectionGeneral)
            renew(fGeneral);
        if (fSectionMask & SectionSecurity)
            renew(fSecurity);
        if (fSectionMask & SectionCertificate)
            renew(fCertificate);
        if (fSectionMask & SectionRelix)
            renew(fRelixSettings);
        return;
    }
    // Sections outside the mask are left untouched, so a read with a single bit set changes only
    // that section.
    if (fSectionMask & SectionGeneral)
        fGeneral.unSerializeFromParentNode(element);
    if (fSectionMask & SectionSecurity)
        fSecurity.unSerializeFromParentNode(element);
    if (fSectionMask & SectionCertificate)
        fCertificate.unSerializeFromParentNode(element);
    if (fSectionMask & SectionRelix)
        fRelixSettings.unSerializeFromParentNode(element);
}
