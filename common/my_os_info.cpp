/*
 * Records which operating system this host is and its kernel's major and minor release numbers.
 * The three numbers are serialized as named child values under "my_os_info" and read back with 0
 * as the default for each, and they can be tested for Windows XP.
 */
#include "common/my_os_info.h"

#include <QRegularExpression>
#include <QSysInfo>

TMyOSInfo::TMyOSInfo()
{
    fXmlRootName = QStringLiteral("my_os_info");
}

TMyOSInfo::~TMyOSInfo() = default;

void TMyOSInfo::serializeToNode(QDomElement &element)
{
    writeInt32NodeValue(element, QStringLiteral("client_os"), fClientOs);
    writeInt32NodeValue(element, QStringLiteral("os_version_major"), fOsVersionMajor);
    writeInt32NodeValue(element, QStringLiteral("os_version_minor"), fOsVersionMinor);
}

void TMyOSInfo::unSerializeFromNode(QDomElement &element)
{
    fClientOs = readInt32NodeValue(element, QStringLiteral("client_os"), 0);
    fOsVersionMajor = readInt32NodeValue(element, QStringLiteral("os_version_major"), 0);
    fOsVersionMinor = readInt32NodeValue(element, QStringLiteral("os_version_minor"), 0);
}

void TMyOSInfo::parseKernelRelease(const QString &release, int &major, int &minor)
{
    // Leading spaces are skipped and each number has at most six digits, so toInt cannot overflow;
    // anything after the minor number is ignored. For example, "6.1.0-13-amd64" gives 6 and 1, and
    // "abc" gives 0, then 1.
    static const QRegularExpression form(QStringLiteral("^\\s*(\\d{1,6})(?:\\.(\\d{1,6}))?"));
    const QRegularExpressionMatch m = form.match(release);
    major = m.hasMatch() ? m.captured(1).toInt() : 0;
    minor = m.hasMatch() && m.lastCapturedIndex() >= 2 ? m.captured(2).toInt() : 0;
    if (major == 0)
        major = 1;
}

void TMyOSInfo::getInfo()
{
    int major = 0;
    int minor = 0;
    // The kernel text is parsed before the lock is taken, so only the three assignments run under
    // fMutex.
    parseKernelRelease(QSysInfo::kernelVersion(), major, minor);
    QMutexLocker locker(fMutex);
    fClientOs = HostClientOs;
    fOsVersionMajor = major;
    fOsVersionMinor = minor;
}

bool TMyOSInfo::isWindowsXP()
{
    // Reads under the same lock that getInfo writes under.
    QMutexLocker locker(fMutex);
    return fClientOs == WindowsClientOs && fOsVersionMajor == 5
           && (fOsVersionMinor == 1 || fOsVersionMinor == 2);
}
