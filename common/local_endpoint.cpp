/*
 * Chooses and checks the folder of this user's local sockets: XDG_RUNTIME_DIR when it is set and
 * absolute, else the user's folder under the runtime base when it is the user's own and writable
 * by nobody else, else a subfolder of home. ensureDirectory checks the path length and the parent,
 * makes the folder with mode 0700 and verifies it. path() joins names onto the folder, and
 * peerIsSameUser compares the peer's SO_PEERCRED uid with this process's.
 */
#include "common/local_endpoint.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The folder of the sockets, and the folder it stands in when this system
// chose it: that one must be the user's alone, or another user could make
// the sockets' folder first.
struct Choice
{
    QString folder;
    QString parent;
};

// Nobody but its owner (the user, or root) may add a name to the folder.
bool isOwnFolder(const struct stat &st, uid_t uid)
{
    // Bits 022 are group and other write, so 0755 passes and 0775 fails; a root-owned folder
    // passes, since only root could then add a name to it.
    return S_ISDIR(st.st_mode) && (st.st_uid == uid || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

QString homeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home))
        return QDir::cleanPath(home);
    // Reached when HOME is unset or relative.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return QDir::cleanPath(QFile::decodeName(found->pw_dir));
    return {};
}

Choice choose()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return {QDir::cleanPath(runtime) + QLatin1Char('/') + QLatin1String(TLocalEndpoint::RuntimeSubfolder), {}};
    // A login session's runtime folder is what XDG_RUNTIME_DIR names in the
    // user's other terminals: roles started with and without it meet there.
    QString base = qEnvironmentVariable(TLocalEndpoint::UserRuntimeBaseVariable);
    if (base.isEmpty())
        base = QLatin1String(TLocalEndpoint::UserRuntimeBase);
    const QString userRuntime = QDir::cleanPath(base) + QLatin1Char('/') + QString::number(::getuid());
    struct stat st {};
    // Here only the user may own the folder, not root, and lstat makes a symlink fail the folder
    // test.
    if (::lstat(QFile::encodeName(userRuntime).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & 022) == 0)
        return {userRuntime + QLatin1Char('/') + QLatin1String(TLocalEndpoint::RuntimeSubfolder), userRuntime};
    QString home = homeFolder();
    // With no home known, the sockets' folder stands directly under /.
    if (home.isEmpty())
        home = QStringLiteral("/");
    return {QDir::cleanPath(home + QLatin1Char('/') + QLatin1String(TLocalEndpoint::HomeSubfolder)), home};
}

QString ownerText(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return QStringLiteral("%1 (uid %2)").arg(QString::fromLocal8Bit(found->pw_name)).arg(uid);
    return QStringLiteral("uid %1").arg(uid);
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString TLocalEndpoint::directory()
{
    return choose().folder;
}

bool TLocalEndpoint::ensureDirectory(QString *error)
{
    const Choice choice = choose();
    const QString &dir = choice.folder;
    const QByteArray native = QFile::encodeName(dir);
    auto fail = [&](const QString &why) {
        if (error)
            *error = dir + QStringLiteral(": ") + why;
        return false;
    };
    // With, say, MaxSocketPathBytes 100 and LongestEndpointNameBytes 40, a 60-byte folder gives 60
    // + 1 + 40 = 101 and is refused, since the longest socket path would not fit.
    if (native.size() + 1 + LongestEndpointNameBytes > MaxSocketPathBytes)
        return fail(QStringLiteral("too long for the sockets in it (%1 bytes, at most %2)")
                        .arg(native.size())
                        .arg(MaxSocketPathBytes - 1 - LongestEndpointNameBytes));
    // The parent is checked before mkdir so that the folder is never made where another user could
    // have put a name first.
    if (!choice.parent.isEmpty()) {
        struct stat parent {};
        if (::lstat(QFile::encodeName(choice.parent).constData(), &parent) != 0)
            return fail(choice.parent + QStringLiteral(": ") + errnoText());
        if (!isOwnFolder(parent, ::getuid()))
            return fail(QStringLiteral("%1 is not this user's alone (owned by %2, mode %3)")
                            .arg(choice.parent, ownerText(parent.st_uid))
                            .arg(parent.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    // EEXIST passes here; the checks below decide whether an existing entry may be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(errnoText());
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return fail(errnoText());
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("not a folder"));
    if (st.st_uid != getuid())
        return fail(QStringLiteral("owned by another user, %1").arg(ownerText(st.st_uid)));
    // An existing folder with another mode, such as 0755, is set to 0700.
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return fail(errnoText());
    return true;
}

QString TLocalEndpoint::path(const QString &name)
{
    // An absolute name is used as the full path, skipping the chosen folder.
    if (QDir::isAbsolutePath(name))
        return name;
    return directory() + QLatin1Char('/') + name;
}

bool TLocalEndpoint::peerIsSameUser(qintptr socketDescriptor)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    // The test override applies only after getsockopt succeeds, so a descriptor that is not a
    // socket still fails.
    const uid_t peer = fPeerUidOverride ? *fPeerUidOverride : cred.uid;
    return peer == getuid();
}

void TLocalEndpoint::setPeerUidOverrideForTests(std::optional<uid_t> uid)
{
    fPeerUidOverride = uid;
}
