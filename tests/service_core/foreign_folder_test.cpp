// Another local user makes the name that the roles' folder had in the temp
// folder before this user's service starts without XDG_RUNTIME_DIR (as su,
// cron or a bare ssh session start it): the service still meets its panel
// and its screen workers, and a second start is still refused. Run as root:
// the other user's folder is made through setpriv.

#include "other_users.h"
#include "process_tree.h"
#include "screen_fixture.h"
#include "test_env.h"

#include "common/app_instance_thread.h"
#include "common/local_endpoint.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kolvo::test;
using kolvo::viewer::ScreenClient;
using kolvo::viewer::ScreenFrame;
using kolvo::viewer::ScreenPacket;

namespace {

// Generous: a sanitizer build starts slowly on a loaded machine.
constexpr int RoleUpMs = 40000;
constexpr int RoleExitMs = 30000;


// Another user makes the folder first, open to all, as anyone may do where
// every user may add names.
bool makeAsNobody(const QString &folder)
{
    return QProcess::execute(QStringLiteral("setpriv"),
                             {QStringLiteral("--reuid=%1").arg(NobodyUid), QStringLiteral("--regid=%1").arg(NobodyGid),
                              QStringLiteral("--clear-groups"), QStringLiteral("--"), QStringLiteral("mkdir"),
                              QStringLiteral("-m"), QStringLiteral("0777"), folder}) == 0;
}

class ForeignFallbackFolder : public kolvo::test::ScreenFixture, public ::testing::WithParamInterface<HostBuild>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "making a folder as another user needs root";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fHostExe = kolvo::test::hostExecutable(GetParam());
        // The temp folder as the machine's is: every user may add names.
        ASSERT_EQ(::chmod(QFile::encodeName(fEnv.root()).constData(), 0711), 0);
        ASSERT_TRUE(QDir().mkpath(fEnv.tempDir()));
        ASSERT_EQ(::chmod(QFile::encodeName(fEnv.tempDir()).constData(), 01777), 0);
        fUnsetVariables << QStringLiteral("XDG_RUNTIME_DIR");
    }

    kolvo::test::OrphanReaper fReaper;
};

} // namespace

TEST_P(ForeignFallbackFolder, TheServiceStillServesAScreenKeepsItsPanelAndRefusesASecondStart)
{
    // The name every role of this user used to compute, made first, open to all.
    const QString taken = fEnv.tempDir() + QStringLiteral("/kolvo-host-%1").arg(::getuid());
    ASSERT_TRUE(makeAsNobody(taken));
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(taken).constData(), &st), 0);
    ASSERT_EQ(st.st_uid, NobodyUid);

    ASSERT_NO_FATAL_FAILURE(startRealScreenService(SmallScreenWidth, SmallScreenHeight));
    const QString folder = fEnv.home() + QLatin1Char('/') + QLatin1String(TLocalEndpoint::HomeSubfolder);
    EXPECT_TRUE(QFileInfo(folder).isDir());

    std::vector<kolvo::test::ChildProcess> panels;
    ASSERT_TRUE(waitFor([&] { return !(panels = kolvo::test::panelProcesses(fService.pid())).empty(); }, RoleUpMs))
        << serviceStderr().toStdString();

    std::unique_ptr<ScreenClient> screen = openScreen(kolvo::viewer::ScreenSettings{});
    ASSERT_TRUE(screen) << serviceStderr().toStdString();
    ScreenFrame first;
    ASSERT_TRUE(screen->readFrame(first, FrameGapMs)) << serviceStderr().toStdString();
    EXPECT_FALSE(first.bytes().isEmpty());
    ASSERT_TRUE(screen->ack());
    std::vector<std::pair<qint64, QString>> workers;
    ASSERT_TRUE(waitFor([&] { return (workers = liveWorkers()).size() == 1; }, RoleUpMs));

    // The channel stays served (a still screen: "no frame" every half second)
    // while the panel and the worker watch the service's marker.
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < WatchedMs) {
        ScreenPacket packet;
        ASSERT_TRUE(screen->readPacket(packet, FrameGapMs))
            << "the channel went after " << watched.elapsed() << " ms: " << serviceStderr().toStdString();
        if (packet.code == kolvo::viewer::screen::FrameData) {
            ASSERT_TRUE(screen->ack());
        }
    }
    EXPECT_TRUE(kolvo::test::processAlive(workers.front().first)) << "the worker quit";
    EXPECT_TRUE(kolvo::test::processAlive(panels.front().pid)) << "the panel quit";

    // Started as the service was: without XDG_RUNTIME_DIR.
    ASSERT_NO_FATAL_FAILURE(expectSecondStartRefused());

    const QString err = serviceStderr();
    EXPECT_FALSE(err.contains(QStringLiteral("cannot listen"))) << err.toStdString();
    // The other user's folder is left as it was, and nothing of this user's is in it.
    EXPECT_TRUE(QDir(taken).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Builds, ForeignFallbackFolder, ::testing::ValuesIn(kolvo::test::BothHostBuilds),
                         kolvo::test::hostBuildName);

// Where the folder the roles would meet in is another user's, a role never
// starts half-way (a service listening for logons with no screen to give):
// it says in one line which folder, whose, and what to set, and exits 1.
TEST(ForeignRuntimeFolder, ARoleRefusesToStartNamingTheFolderItsOwnerAndWhatToSet)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a folder as another user needs root";
    kolvo::test::IsolatedEnv env;
    // A runtime folder that others may write, whose name another user took.
    ASSERT_EQ(::chmod(QFile::encodeName(env.root()).constData(), 0711), 0);
    ASSERT_TRUE(QDir().mkpath(env.runtimeDir()));
    ASSERT_EQ(::chmod(QFile::encodeName(env.runtimeDir()).constData(), 01777), 0);
    const QString taken = env.runtimeDir() + QLatin1Char('/') + QLatin1String(TLocalEndpoint::RuntimeSubfolder);
    ASSERT_TRUE(makeAsNobody(taken));
    for (const QStringList &args : {QStringList{}, QStringList{QStringLiteral("-config")}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        kolvo::test::RoleProcess role;
        ASSERT_TRUE(role.start(args, env.environment()));
        ASSERT_TRUE(role.waitForExit(RoleExitMs)) << "still running: " << role.standardError().toStdString();
        EXPECT_EQ(role.exitCode(), 1);
        const QString err = role.standardError();
        const QStringList said = err.split(QLatin1Char('\n')).filter(QStringLiteral("kolvo-host: "));
        ASSERT_EQ(said.size(), 1) << err.toStdString();
        EXPECT_TRUE(said.front().contains(taken + QStringLiteral(": owned by another user, nobody (uid 65534)")))
            << err.toStdString();
        EXPECT_TRUE(said.front().contains(QStringLiteral("set XDG_RUNTIME_DIR"))) << err.toStdString();
        EXPECT_FALSE(err.contains(QStringLiteral("cannot listen"))) << err.toStdString();
    }
}
