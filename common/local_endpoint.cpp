#include "common/local_endpoint.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

QString TLocalEndpoint::directory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return QDir::cleanPath(runtime) + QLatin1Char('/') + QLatin1String(RuntimeSubfolder);
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + QLatin1String(TempFolderPrefix)
           + QString::number(getuid());
}

bool TLocalEndpoint::ensureDirectory(QString *error)
{
    const QString dir = directory();
    const QByteArray native = QFile::encodeName(dir);
    auto fail = [&](const QString &why) {
        if (error)
            *error = dir + QStringLiteral(": ") + why;
        return false;
    };
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("not a folder"));
    if (st.st_uid != getuid())
        return fail(QStringLiteral("owned by another user"));
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    return true;
}

QString TLocalEndpoint::path(const QString &name)
{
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
    const uid_t peer = fPeerUidOverride ? *fPeerUidOverride : cred.uid;
    return peer == getuid();
}

void TLocalEndpoint::setPeerUidOverrideForTests(std::optional<uid_t> uid)
{
    fPeerUidOverride = uid;
}
