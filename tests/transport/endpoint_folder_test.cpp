// Which folder the roles meet in when XDG_RUNTIME_DIR is not set: the
// login session's runtime folder when it is the user's alone, else one in
// the user's home; never one in the temp folder, whose names any user can
// take first. Where no such folder can be had, the reason names the folder
// and its owner.

#include "common/local_endpoint.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using kolvo::test::IsolatedEnv;

namespace {

// A user id that no account of a test machine is expected to use.
constexpr uid_t OtherUid = 64123;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

TEST(EndpointFolder, WithoutARuntimeFolderTheRolesMeetInAFolderOnlyTheUserCanMake)
{
    struct Case
    {
        const char *name;
        // Prepares the environment's folders; false skips the case (it needs root).
        std::function<bool(const IsolatedEnv &)> prepare;
        // Expected folder, relative to "runtime" (the session's per-user
        // folder) or "home".
        const char *where;
        bool usable;
        const char *reason;
    };
    const QString uid = QString::number(::getuid());
    const Case cases[] = {
        {"no session runtime folder", [](const IsolatedEnv &) { return true; }, "home", true, ""},
        {"the session's runtime folder",
         [&](const IsolatedEnv &e) {
             return QDir().mkpath(e.userRuntimeBase()) &&
                    ::mkdir(native(e.userRuntimeBase() + '/' + uid).constData(), 0700) == 0;
         },
         "runtime", true, ""},
        {"a runtime folder that others may write",
         [&](const IsolatedEnv &e) {
             const QByteArray dir = native(e.userRuntimeBase() + '/' + uid);
             return QDir().mkpath(e.userRuntimeBase()) && ::mkdir(dir.constData(), 0700) == 0 &&
                    ::chmod(dir.constData(), 0777) == 0;
         },
         "home", true, ""},
        {"a runtime folder of another user",
         [&](const IsolatedEnv &e) {
             const QByteArray dir = native(e.userRuntimeBase() + '/' + uid);
             return ::getuid() == 0 && QDir().mkpath(e.userRuntimeBase()) && ::mkdir(dir.constData(), 0700) == 0 &&
                    ::chown(dir.constData(), OtherUid, OtherUid) == 0;
         },
         "home", true, ""},
        {"the old temp folder's name taken by another user",
         [&](const IsolatedEnv &e) {
             const QByteArray dir = native(e.tempDir() + QStringLiteral("/kolvo-host-") + uid);
             return ::getuid() == 0 && ::mkdir(dir.constData(), 0777) == 0 &&
                    ::chown(dir.constData(), OtherUid, OtherUid) == 0;
         },
         "home", true, ""},
        {"a home that others may write",
         [](const IsolatedEnv &e) { return ::chmod(native(e.home()).constData(), 0777) == 0; }, "home", false,
         "is not this user's alone"},
        {"the folder in the home made first by another user",
         [](const IsolatedEnv &e) {
             const QByteArray dir = native(e.home() + QLatin1Char('/') + QLatin1String(TLocalEndpoint::HomeSubfolder));
             return ::getuid() == 0 && ::mkdir(dir.constData(), 0700) == 0 &&
                    ::chown(dir.constData(), OtherUid, OtherUid) == 0;
         },
         "home", false, "owned by another user, uid 64123"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedEnv env;
        env.applyToThisProcess();
        qunsetenv("XDG_RUNTIME_DIR");
        if (!c.prepare(env)) {
            ASSERT_NE(::getuid(), 0u) << "preparing failed";
            continue;
        }
        const QString expected =
            std::string(c.where) == "runtime"
                ? env.userRuntimeBase() + '/' + uid + QLatin1Char('/') + QLatin1String(TLocalEndpoint::RuntimeSubfolder)
                : env.home() + QLatin1Char('/') + QLatin1String(TLocalEndpoint::HomeSubfolder);
        EXPECT_EQ(TLocalEndpoint::directory(), expected);
        QString error;
        EXPECT_EQ(TLocalEndpoint::ensureDirectory(&error), c.usable) << error.toStdString();
        if (c.usable) {
            struct stat st {};
            ASSERT_EQ(::lstat(native(expected).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_uid, ::getuid());
        } else {
            EXPECT_TRUE(error.startsWith(expected + QStringLiteral(": "))) << error.toStdString();
            EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        }
        // Nothing is ever made in the temp folder.
        EXPECT_TRUE(QDir(env.tempDir()).entryList({QStringLiteral("kolvo-host*")}, QDir::Dirs).size() ==
                    (std::string(c.name).find("temp folder") != std::string::npos ? 1 : 0));
    }
}

TEST(EndpointFolder, AFolderTooLongForItsSocketsIsRefusedWithItsLength)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    qunsetenv("XDG_RUNTIME_DIR");
    const QString longHome = env.home() + QLatin1Char('/') + QString(60, QLatin1Char('h'));
    ASSERT_TRUE(QDir().mkpath(longHome));
    ASSERT_EQ(::chmod(native(longHome).constData(), 0700), 0);
    qputenv("HOME", native(longHome));
    QString error;
    EXPECT_FALSE(TLocalEndpoint::ensureDirectory(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("too long for the sockets in it"))) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(TLocalEndpoint::directory()));
}
