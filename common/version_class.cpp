/*
 * Holds the version and identity record this build sends, and the one read from a peer, written to
 * and read from XML nodes through the TMyXmlBase helpers. current() fills the single process-wide
 * record from build constants and the machine on first use. readPeerRecord reads a peer's record
 * under the record's lock and shortens its texts with cutText. The capability tests compare a
 * record's OS info and build number. fFilled, set by setCurrent and unSerializeFromNode, keeps
 * current() from filling a record twice.
 */
#include "common/version_class.h"

#include "common/geo_id.h"
#include "common/global_const.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QSysInfo>

// Created before the entry point runs and never deleted: threads may still
// read it while the process ends.
TVersion *TVersion::fCurrentVersion = new TVersion;

TVersion::TVersion() : fOSInfo(new TMyOSInfo)
{
    fXmlRootName = QStringLiteral("r_version");
}

TVersion::~TVersion()
{
    delete fOSInfo;
}

void TVersion::serializeToNode(QDomElement &element)
{
    writeStringNodeValue(element, QStringLiteral("product"), fProduct);
    writeInt32NodeValue(element, QStringLiteral("version"), fVersion);
    writeStringNodeValue(element, QStringLiteral("text_version"), fTextVersion);
    writeInt32NodeValue(element, QStringLiteral("beta_version"), fBetaVersion);
    writeInt32NodeValue(element, QStringLiteral("protocol_version"), fProtocolVersion);
    writeInt32NodeValue(element, QStringLiteral("kind"), fKind);
    writeInt32NodeValue(element, QStringLiteral("module"), fModule);
    writeStringNodeValue(element, QStringLiteral("id"), fId);
    writeStringNodeValue(element, QStringLiteral("device_name"), fDeviceName);
    writeInt32NodeValue(element, QStringLiteral("country_code"), fCountryCode);
    writeStringNodeValue(element, QStringLiteral("user_data"), fUserData);
    writeStringNodeValue(element, QStringLiteral("system_hash"), fSystemHash);
    writeBoolNodeValue(element, QStringLiteral("is_agent"), fIsAgent);
    writeBoolNodeValue(element, QStringLiteral("is_admin"), fIsAdmin);
    fOSInfo->serializeToParentNode(element);
}

// Missing nodes fall back to zero, empty or false, so a record lacking some tags still reads; tag
// names must match those in serializeToNode.
void TVersion::unSerializeFromNode(QDomElement &element)
{
    fProduct = readStringNodeValue(element, QStringLiteral("product"), QString());
    fVersion = readInt32NodeValue(element, QStringLiteral("version"), 0);
    fTextVersion = readStringNodeValue(element, QStringLiteral("text_version"), QString());
    fBetaVersion = readInt32NodeValue(element, QStringLiteral("beta_version"), 0);
    fProtocolVersion = readInt32NodeValue(element, QStringLiteral("protocol_version"), 0);
    fKind = readInt32NodeValue(element, QStringLiteral("kind"), 0);
    fModule = readInt32NodeValue(element, QStringLiteral("module"), 0);
    fId = readStringNodeValue(element, QStringLiteral("id"), QString());
    fDeviceName = readStringNodeValue(element, QStringLiteral("device_name"), QString());
    fCountryCode = readInt32NodeValue(element, QStringLiteral("country_code"), 0);
    fUserData = readStringNodeValue(element, QStringLiteral("user_data"), QString());
    fSystemHash = readStringNodeValue(element, QStringLiteral("system_hash"), QString());
    fIsAgent = readBoolNodeValue(element, QStringLiteral("is_agent"), false);
    fIsAdmin = readBoolNodeValue(element, QStringLiteral("is_admin"), false);
    fOSInfo->unSerializeFromParentNode(element);
    // Marks the record filled, so current() would not overwrite values read here with this
    // build's.
    fFilled = true;
}

void TVersion::readPeerRecord(const QByteArray &aText)
{
    // One hold of the record's lock: no reader ever sees the uncut texts.
    QMutexLocker locker(fMutex);
    unSerialize(aText);
    for (QString *text : {&fProduct, &fTextVersion, &fId, &fDeviceName, &fUserData, &fSystemHash})
        *text = cutText(*text, MaxPeerTextLength);
}

QString TVersion::cutText(const QString &aText, int aMax)
{
    if (aText.size() <= aMax)
        return aText;
    int keep = aMax;
    // Example: aMax 3 on "ab" followed by a surrogate pair (4 units): unit 2 is high and unit 3
    // low, so keep drops to 2 and "ab" is returned, not a lone high half.
    if (keep > 0 && aText.at(keep - 1).isHighSurrogate() && aText.at(keep).isLowSurrogate())
        --keep;
    return aText.left(keep);
}

TVersion *TVersion::current()
{
    // The test takes no lock; it relies on the first call happening on the main thread before
    // other threads exist.
    if (!fCurrentVersion->fFilled)
        fCurrentVersion->setCurrent();
    return fCurrentVersion;
}

QString TVersion::makeSystemHash(const QByteArray &machineUniqueId, const QString &hostName,
                                 const QString &productVersion)
{
    const QString joined = QString::fromUtf8(machineUniqueId.constData()) + hostName + productVersion;
    // Hex of a 32-byte digest: always 64 characters.
    return QString::fromLatin1(
        QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void TVersion::setCurrent()
{
    const QString hostName = QSysInfo::machineHostName();
    // Host name, hash and country are worked out before the lock is taken, so the lock covers only
    // the assignments.
    const QString hash =
        makeSystemHash(QSysInfo::machineUniqueId(), hostName, QSysInfo::productVersion());
    const int country = TGeoId::countryToGeoId(static_cast<int>(QLocale().country()));

    QMutexLocker locker(fMutex);
    fProduct = GlobalConst::VerAbbr;
    fVersion = BuildNumber;
    fTextVersion = GlobalConst::VersionText;
    fBetaVersion = BetaVersion;
    fProtocolVersion = ProtocolVersion;
    fDeviceName = hostName;
    fCountryCode = country;
    fSystemHash = hash;
    fOSInfo->getInfo();
    fFilled = true;
}

bool TVersion::isZstdSupported()
{
    QMutexLocker locker(fMutex);
    // An OS major version of 0 refuses zstd whatever the OS; a record with build 70269 gets false,
    // 70270 true on a known non-XP OS.
    return fOSInfo->fOsVersionMajor != 0 && !fOSInfo->isWindowsXP()
           && fVersion > LastBuildWithoutCodecs;
}

bool TVersion::isVpxSupported()
{
    // Unlike zstd, an unknown OS major version refuses VP8 only when the client OS is Windows.
    if (fOSInfo->fOsVersionMajor == 0 && fOSInfo->fClientOs == TMyOSInfo::WindowsClientOs)
        return false;
    return !fOSInfo->isWindowsXP() && fVersion > LastBuildWithoutCodecs;
}
