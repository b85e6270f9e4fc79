// Start-up and roles, with real processes of the built executable.

#include "common/app_instance_thread.h"
#include "host/app/command_line_processor.h"
#include "test_env.h"
#include "xvfb_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <string>

using kolvo::test::IsolatedEnv;
using kolvo::test::RoleProcess;
using Role = TCommandLineProcessor::Role;

namespace {

// Generous: under a loaded machine a sanitizer build starts slowly.
constexpr int MarkerUpMs = 40000;
constexpr int ExitMs = 30000;
const QString ThreadLeak = QStringLiteral("QThread: Destroyed while thread is still running");

// Waits until the marker of a role reads alive from this test process.
bool markerAlive(const QString &name)
{
    return kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexAlive(name, 5000); }, MarkerUpMs);
}

QString userAgentMarker() { return TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent); }

} // namespace

TEST(Roles, ChoiceByWords)
{
    struct Case
    {
        QStringList words;
        Role role;
        QString ipc;
    };
    const Case cases[] = {
        {{}, Role::Service, {}},
        {{"-unknown", "word"}, Role::Service, {}},
        {{"-config"}, Role::Settings, {}},
        {{"-config", "-tray", "-work"}, Role::Settings, {}},
        {{"-tray", "-work", "-ipc", "7"}, Role::Panel, "7"},
        {{"--tray", "-ipc", "18446744073709551615"}, Role::Panel, "18446744073709551615"},
        {{"-work", "-ipc", "abc"}, Role::Worker, "abc"},
        {{"-work"}, Role::Worker, {}},
        {{"-work", "-ipc"}, Role::Worker, {}},
    };
    for (const Case &c : cases) {
        QString ipc;
        QStringList args{QStringLiteral("kolvo-host")};
        args += c.words;
        EXPECT_EQ(TCommandLineProcessor::chooseRole(args, &ipc), c.role) << args.join(' ').toStdString();
        EXPECT_EQ(ipc, c.ipc) << args.join(' ').toStdString();
    }
}

TEST(Roles, SecondServiceIsRefusedAndServiceStopsCleanly)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    RoleProcess first;
    ASSERT_TRUE(first.start({}, env.environment()));
    ASSERT_TRUE(markerAlive(userAgentMarker()));

    RoleProcess second;
    ASSERT_TRUE(second.start({}, env.environment()));
    ASSERT_TRUE(second.waitForExit(ExitMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.standardError().contains(QStringLiteral("Is already running.")));
    EXPECT_TRUE(first.isRunning());

    first.terminate();
    ASSERT_TRUE(first.waitForExit(ExitMs));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_FALSE(first.crashed());
    EXPECT_FALSE(first.standardError().contains(ThreadLeak));
    // A clean stop removes the markers.
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(userAgentMarker()));
    EXPECT_FALSE(TAppInstanceThread::isMutexExists(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent));
}

TEST(Roles, ServiceOfAnotherUserMeetsTheGlobalMarker)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    RoleProcess first;
    ASSERT_TRUE(first.start({}, env.environment()));
    ASSERT_TRUE(markerAlive(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent));

    QProcessEnvironment other = env.environment();
    other.insert(QStringLiteral("USER"), env.user() + QStringLiteral("x"));
    RoleProcess second;
    ASSERT_TRUE(second.start({}, other));
    ASSERT_TRUE(second.waitForExit(ExitMs));
    EXPECT_EQ(second.exitCode(), 0);
    const QString err = second.standardError();
    EXPECT_TRUE(err.contains(QStringLiteral("Host or Agent is already running."))) << err.toStdString();
    EXPECT_FALSE(err.contains(ThreadLeak));
}

TEST(Roles, KilledServiceLeavesAStaleMarkerThatTheNextStartClears)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    {
        RoleProcess killed;
        ASSERT_TRUE(killed.start({}, env.environment()));
        ASSERT_TRUE(markerAlive(userAgentMarker()));
        killed.kill();
    }
    EXPECT_TRUE(TAppInstanceThread::isMutexExists(userAgentMarker()));
    EXPECT_FALSE(TAppInstanceThread::isMutexAlive(userAgentMarker(), 5000));

    RoleProcess next;
    ASSERT_TRUE(next.start({}, env.environment()));
    EXPECT_TRUE(markerAlive(userAgentMarker()));
    EXPECT_TRUE(markerAlive(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent));
    EXPECT_TRUE(next.isRunning());
    next.terminate();
    ASSERT_TRUE(next.waitForExit(ExitMs));
    EXPECT_EQ(next.exitCode(), 0);
}

TEST(Roles, SecondSettingsWindowExitsSilently)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    RoleProcess first;
    ASSERT_TRUE(first.start({QStringLiteral("-config")}, env.environment()));
    ASSERT_TRUE(markerAlive(TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Config)));

    RoleProcess second;
    ASSERT_TRUE(second.start({QStringLiteral("-config")}, env.environment()));
    ASSERT_TRUE(second.waitForExit(ExitMs));
    EXPECT_EQ(second.exitCode(), 0);
    // Silently: no refusal text (a box would also have been written here).
    const QString err = second.standardError();
    EXPECT_FALSE(err.contains(QStringLiteral("Mutex problem"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("already running"))) << err.toStdString();

    first.terminate();
    ASSERT_TRUE(first.waitForExit(ExitMs));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_FALSE(first.standardError().contains(ThreadLeak));
}

// Two starts of one user at the same moment: whichever takes the marker's
// guard first serves, and the other is refused as a second start (the
// settings window's silently), never left waiting for the first one's block
// as for a stale one and then refused for a "Mutex problem".
TEST(Roles, TwoStartsAtTheSameMomentServeOnceAndRefuseTheOther)
{
    // One overall budget, well inside the ctest time-out, so that a round
    // that hangs fails here with its reason.
    constexpr int BudgetMs = 160000;
    constexpr int Rounds = 4;
    constexpr int ExitPollMs = 100;
    struct Case
    {
        const char *name;
        QStringList args;
        QString prefix;
        const char *refusal; // nullptr: the second start ends silently
    };
    const Case cases[] = {
        {"service", {}, TAppInstanceThread::Mutex_Kolvo_User_Agent, "Is already running."},
        {"settings window", {QStringLiteral("-config")}, TAppInstanceThread::Mutex_Kolvo_User_Config, nullptr},
    };
    QElapsedTimer budget;
    budget.start();
    // A wait of up to ms, cut to what is left of the budget.
    const auto left = [&](int ms) { return int(qMax<qint64>(0, qMin<qint64>(ms, BudgetMs - budget.elapsed()))); };
    const auto spent = [&] { return std::to_string(budget.elapsed()) + " ms of the budget spent"; };
    for (const Case &c : cases) {
        for (int round = 0; round < Rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round + 1));
            IsolatedEnv env;
            env.applyToThisProcess();
            const QString marker = TAppInstanceThread::userName(c.prefix);
            RoleProcess starts[2];
            for (RoleProcess &start : starts)
                ASSERT_TRUE(start.start(c.args, env.environment()));

            int refused = -1;
            const bool oneEnded = kolvo::test::waitFor(
                [&] {
                    for (int i = 0; i < 2 && refused < 0; ++i) {
                        if (starts[i].waitForExit(ExitPollMs))
                            refused = i;
                    }
                    return refused >= 0;
                },
                left(ExitMs));
            ASSERT_TRUE(oneEnded) << "neither start ended, " << spent() << ": "
                                  << starts[0].standardError().toStdString()
                                  << starts[1].standardError().toStdString();
            RoleProcess &second = starts[refused];
            RoleProcess &serving = starts[1 - refused];
            const QString err = second.standardError();
            EXPECT_FALSE(second.crashed()) << err.toStdString();
            EXPECT_EQ(second.exitCode(), 0) << err.toStdString();
            EXPECT_FALSE(err.contains(QStringLiteral("Mutex problem"))) << err.toStdString();
            if (c.refusal) {
                EXPECT_TRUE(err.contains(QLatin1String(c.refusal))) << err.toStdString();
            } else {
                EXPECT_FALSE(err.contains(QStringLiteral("already running"))) << err.toStdString();
            }

            // The other serves: it runs on, holding the marker.
            EXPECT_TRUE(kolvo::test::waitFor([&] { return TAppInstanceThread::isMutexAlive(marker, 5000); },
                                             left(MarkerUpMs)))
                << "the other start holds no live marker, " << spent();
            EXPECT_FALSE(serving.waitForExit(0)) << "exit " << serving.exitCode() << ": "
                                                 << serving.standardError().toStdString();
            serving.terminate();
            ASSERT_TRUE(serving.waitForExit(left(ExitMs))) << "the serving start did not stop, " << spent();
            EXPECT_EQ(serving.exitCode(), 0);
            const QString served = serving.standardError();
            EXPECT_FALSE(served.contains(QStringLiteral("Mutex problem"))) << served.toStdString();
            EXPECT_FALSE(served.contains(QStringLiteral("already running"))) << served.toStdString();
            if (HasFailure())
                return;
        }
    }
}

// The panel and the worker never outlive the roles they serve: with no
// service and no settings window alive they quit after three checks.
TEST(Roles, PanelAndWorkerQuitWithoutAServiceAndJoinTheirThreads)
{
    IsolatedEnv env;
    RoleProcess panel, worker;
    ASSERT_TRUE(panel.start({QStringLiteral("-tray"), QStringLiteral("-ipc"), QStringLiteral("1")}, env.environment()));
    ASSERT_TRUE(worker.start({QStringLiteral("-work"), QStringLiteral("-ipc"), QStringLiteral("2")}, env.environment()));
    for (RoleProcess *p : {&panel, &worker}) {
        ASSERT_TRUE(p->waitForExit(30000));
        EXPECT_EQ(p->exitCode(), 0);
        EXPECT_FALSE(p->crashed());
        EXPECT_FALSE(p->standardError().contains(ThreadLeak));
    }
}

TEST(Roles, PanelStaysWhileTheServiceRuns)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    RoleProcess service;
    ASSERT_TRUE(service.start({}, env.environment()));
    ASSERT_TRUE(markerAlive(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent));
    RoleProcess panel;
    ASSERT_TRUE(panel.start({QStringLiteral("-tray"), QStringLiteral("-ipc"), QStringLiteral("3")}, env.environment()));
    EXPECT_FALSE(panel.waitForExit(9000));
    panel.terminate();
    ASSERT_TRUE(panel.waitForExit(ExitMs));
    EXPECT_EQ(panel.exitCode(), 0);
    service.terminate();
    ASSERT_TRUE(service.waitForExit(ExitMs));
}

TEST(Roles, MalformedStoreKeyRefusesTheStart)
{
    IsolatedEnv env;
    QProcessEnvironment bad = env.environment();
    bad.insert(QStringLiteral("KOLVO_HOST_STORE_KEY"), QStringLiteral("not-a-key"));
    RoleProcess service;
    ASSERT_TRUE(service.start({}, bad));
    ASSERT_TRUE(service.waitForExit(ExitMs));
    EXPECT_NE(service.exitCode(), 0);
    const QString err = service.standardError();
    EXPECT_TRUE(err.contains(QStringLiteral("KOLVO_HOST_STORE_KEY"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("not-a-key")));
}

// Where Qt would draw on X, a role without a display says which display and
// what to do in one line and exits non-zero, before it takes a marker or
// writes a file; offscreen (as tests run roles) nothing is refused.
TEST(Roles, NoDisplayRefusesInOneLineWhereQtUsesX)
{
    struct Case
    {
        QStringList args;
        const char *platform; // nullptr: unset
        const char *display;  // nullptr: unset
        const char *said;
    };
    // A display number that nothing serves: no socket and no lock file.
    int free = 90;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(free)) ||
           QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(free)))
        ++free;
    const QByteArray silent = ":" + QByteArray::number(free);
    const Case cases[] = {
        {{}, nullptr, nullptr, "DISPLAY is not set"},
        {{}, "xcb", silent.constData(), "cannot open the X display"},
        {{QStringLiteral("-config")}, nullptr, silent.constData(), "cannot open the X display"},
        {{QStringLiteral("-config")}, "xcb", nullptr, "DISPLAY is not set"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString() + " platform " + (c.platform ? c.platform : "unset") +
                     " display " + (c.display ? c.display : "unset"));
        IsolatedEnv env;
        env.applyToThisProcess();
        QProcessEnvironment e = env.environment();
        e.remove(QStringLiteral("QT_QPA_PLATFORM"));
        e.remove(QStringLiteral("DISPLAY"));
        if (c.platform)
            e.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(c.platform));
        if (c.display)
            e.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        RoleProcess role;
        ASSERT_TRUE(role.start(c.args, e));
        ASSERT_TRUE(role.waitForExit(ExitMs));
        EXPECT_FALSE(role.crashed());
        EXPECT_EQ(role.exitCode(), TCommandLineProcessor::ExitNoDisplay);
        const QStringList lines = role.standardError().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1) << role.standardError().toStdString();
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("kolvo-host: ")));
        EXPECT_TRUE(lines.first().contains(QLatin1String(c.said))) << lines.first().toStdString();
        if (c.display) {
            EXPECT_TRUE(lines.first().contains(QLatin1String(c.display))) << lines.first().toStdString();
        }
        // Nothing taken or written: no marker, no settings, no endpoint.
        EXPECT_FALSE(TAppInstanceThread::isMutexExists(userAgentMarker()));
        EXPECT_FALSE(QFileInfo::exists(env.settingsDir()));
        EXPECT_FALSE(QFileInfo::exists(env.runtimeDir() + QStringLiteral("/kolvo-host")));
    }
}

TEST(Roles, OffscreenRoleNeedsNoDisplay)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    QProcessEnvironment e = env.environment();
    e.remove(QStringLiteral("DISPLAY"));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    RoleProcess service;
    ASSERT_TRUE(service.start({}, e));
    ASSERT_TRUE(markerAlive(userAgentMarker())) << service.standardError().toStdString();
    service.terminate();
    ASSERT_TRUE(service.waitForExit(ExitMs));
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_FALSE(service.standardError().contains(QStringLiteral("X display"))) << service.standardError().toStdString();
}

// A role checks its display before Qt connects to it. On an X server with no
// other client, a check that let go first would empty the server, which then
// resets (here: ends, as "-terminate" makes it) just as Qt connects, and Qt
// aborts with the message the check exists to replace.
TEST(Roles, DisplayCheckNeverLeavesTheServerWithoutAClient)
{
    constexpr int StillRunningMs = 4000;
    kolvo::test::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.start(640, 480, {"-terminate"})) << "Xvfb did not start";
    IsolatedEnv env;
    QProcessEnvironment e = env.environment();
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    e.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.displayName()));
    e.remove(QStringLiteral("XAUTHORITY"));
    e.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    RoleProcess window;
    ASSERT_TRUE(window.start({QStringLiteral("-config")}, e));
    EXPECT_FALSE(window.waitForExit(StillRunningMs))
        << "exit " << window.exitCode() << (window.crashed() ? " (crashed)" : "") << ": "
        << window.standardError().toStdString();
    EXPECT_FALSE(window.standardError().contains(QStringLiteral("could not connect to display")))
        << window.standardError().toStdString();
    window.terminate();
    ASSERT_TRUE(window.waitForExit(ExitMs));
    EXPECT_EQ(window.exitCode(), 0);
}
