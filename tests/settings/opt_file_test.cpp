/*
 * Exercises how THostOpt handles its settings file: which name a record uses, deferred and
 * immediate saves, private permissions, and loads that sort a file into loaded, missing or
 * unreadable without ever writing to it. It also covers moving a bad file aside and the error text
 * a failed save leaves behind. Saves are expected to write through a temporary file beside the
 * target; that file is never read and is gone after a successful save. Two tests start a separate
 * tool process: one kills it mid-save, the other runs two of them through update() on one file.
 * One test runs threads that each hold their own records, so the atomicity and lost-update checks
 * cover both processes and threads. Each test, and each case in the table test, builds its own
 * IsolatedEnv, so no file carries over.
 */
#include "host/records/host_opt.h"
#include "test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <vector>

using kolvo::test::IsolatedEnv;
using TLoadResult = TOptBase::TLoadResult;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file and an empty one
// compare equal. The load tests use it to show that loading left the bytes as they were.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Creates any missing parent folders first. A failed ASSERT here ends only this helper; gtest
// still records the failure against the calling test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Calls stat directly and keeps the low twelve mode bits (the permissions plus setuid, setgid and
// sticky), so results compare exactly with 0600 or 0700. Returns -1 when the path cannot be
// stat'ed.
int modeOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// Hidden and system entries are listed as well, so a leftover temporary or moved-aside file would
// break the checks that only the settings file remains.
QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Restores the process-wide default name whatever a test sets it to.
struct DefaultNameGuard
{
    // Copied when the guard is built, so the guard must be declared before the test changes the
    // default.
    QString saved = TOptBase::fDefaultFileName;
    ~DefaultNameGuard() { TOptBase::fDefaultFileName = saved; }
};

// A helper process, killed when the test ends, also on failure.
struct ToolProcess
{
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    ~ToolProcess()
    {
        // Only a tool that is still running is killed, and the wait reaps it so no child outlives
        // the test.
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    void start(const QStringList &args)
    {
        // The macro names the helper executable, which takes the subcommands "spin" and "bump".
        process->setProgram(QStringLiteral(KOLVO_SETTINGS_TOOL));
        process->setArguments(args);
        process->start();
    }
};

// Opens depth elements and closes them in reverse order; nested(2) gives "<e0><e1></e1></e0>". Its
// root is not host_settings, so a successful load leaves the record's fields untouched.
QString nested(int depth)
{
    QString open, close;
    for (int i = 0; i < depth; ++i) {
        open += QStringLiteral("<e%1>").arg(i);
        close.prepend(QStringLiteral("</e%1>").arg(i));
    }
    return open + close;
}

} // namespace

TEST(OptFile, DefaultNameIsTakenAtConstruction)
{
    IsolatedEnv env;
    DefaultNameGuard guard;
    const QString first = env.root() + QStringLiteral("/one/host_settings.xml");
    TOptBase::fDefaultFileName = first;
    // The constructor copies the default name, so changing the default on the next line must not
    // move this record's file.
    THostOpt opt;
    TOptBase::fDefaultFileName = env.root() + QStringLiteral("/two/host_settings.xml");
    EXPECT_EQ(opt.fileName(), first);
    ASSERT_TRUE(opt.save(true));
    EXPECT_TRUE(QFileInfo::exists(first));
    EXPECT_FALSE(QFileInfo::exists(TOptBase::fDefaultFileName));

    // A process that never set the default (the worker) loads defaults and
    // cannot save.
    TOptBase::fDefaultFileName.clear();
    THostOpt worker;
    // With an empty name, load() still reports success and leaves the default port 5650 in place.
    EXPECT_TRUE(worker.load());
    EXPECT_EQ(worker.fGeneral.fPort, 5650);
    EXPECT_FALSE(worker.save(true));

    // A deferred save only marks the record.
    THostOpt deferred(env.root() + QStringLiteral("/three/host_settings.xml"));
    // save(false) succeeds without touching the disk. Only the flag records the pending write,
    // which save(true) then performs and clears.
    EXPECT_TRUE(deferred.save(false));
    EXPECT_TRUE(deferred.fSavePending);
    EXPECT_FALSE(QFileInfo::exists(deferred.fileName()));
    EXPECT_TRUE(deferred.save(true));
    EXPECT_FALSE(deferred.fSavePending);
}

TEST(OptFile, SaveCreatesAPrivateFolderAndLeavesOnlyTheFile)
{
    IsolatedEnv env;
    // Two missing parent levels and a space in the last folder name: the save has to create the
    // whole chain.
    const QString folder = env.root() + QStringLiteral("/deep/er/Kolvo Host");
    const QString file = folder + QStringLiteral("/host_settings.xml");
    ::umask(022);
    THostOpt opt(file);
    ASSERT_TRUE(opt.save(true));
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(folderEntries(folder), QStringList{QStringLiteral("host_settings.xml")});

    // A file left readable by others is made private again on the next save,
    // and so is its folder.
    ::chmod(QFile::encodeName(file).constData(), 0644);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // A changed field gives this second save new content to write over the widened file.
    opt.fGeneral.fPort = 6001;
    ASSERT_TRUE(opt.save(true));
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(folder), 0700);
}

TEST(OptFile, LeftoverTemporaryFileIsNeverReadAndIsReplaced)
{
    IsolatedEnv env;
    const QString file = env.settingsDir() + QStringLiteral("/host_settings.xml");
    // The temporary name holds a well-formed file with port 7777. loadFile() must ignore it,
    // report Missing and keep the default 5650.
    writeFile(file + QStringLiteral(".tmp"),
              "<host_settings><host_general><port>7777</port></host_general></host_settings>");
    THostOpt opt(file);
    EXPECT_EQ(opt.loadFile(), TLoadResult::Missing);
    EXPECT_EQ(opt.fGeneral.fPort, 5650);
    ASSERT_TRUE(opt.save(true));
    // The save replaced the leftover temporary file, leaving only the target behind.
    EXPECT_EQ(folderEntries(env.settingsDir()), QStringList{QStringLiteral("host_settings.xml")});
    THostOpt back(file);
    EXPECT_EQ(back.loadFile(), TLoadResult::Loaded);
    EXPECT_EQ(back.fGeneral.fPort, 5650);
}

TEST(OptFile, LoadTellsMissingFromUnreadable)
{
    // Each case builds the file with make, then names the expected load result and the port held
    // afterwards.
    struct Case
    {
        const char *name;
        TLoadResult expected;
        // What the record holds afterwards: the file's value, the default
        // when no usable file stands, the old value when the section is absent.
        int port;
        std::function<void(const QString &)> make;
    };
    // The 32-level and 33-level cases together pin the nesting limit at exactly 32. The 32-level
    // case is the only one that keeps the starting 1234, because its root holds no host_general
    // section.
    const Case cases[] = {
        {"missing", TLoadResult::Missing, 5650, [](const QString &) {}},
        {"valid", TLoadResult::Loaded, 7001,
         [](const QString &f) { writeFile(f, "<host_settings><host_general><port>7001</port></host_general></host_settings>"); }},
        {"other root, 32 levels", TLoadResult::Loaded, 1234, [](const QString &f) { writeFile(f, nested(32).toUtf8()); }},
        {"zero bytes", TLoadResult::Unreadable, 5650, [](const QString &f) { writeFile(f, QByteArray()); }},
        {"not xml", TLoadResult::Unreadable, 5650, [](const QString &f) { writeFile(f, QByteArray("\x00\x01garbage", 9)); }},
        {"truncated", TLoadResult::Unreadable, 5650,
         [](const QString &f) { writeFile(f, "<?xml version='1.0'?>\n<host_settings version=\"70511\">\n <host_gen"); }},
        {"33 levels", TLoadResult::Unreadable, 5650, [](const QString &f) { writeFile(f, nested(33).toUtf8()); }},
        {"too large", TLoadResult::Unreadable, 5650,
         [](const QString &f) {
             // The padding alone is MaxFileSize bytes, so the whole file is over the limit by the
             // length of its two tags.
             writeFile(f, "<host_settings>" + QByteArray(int(TOptBase::MaxFileSize), ' ') + "</host_settings>");
         }},
        {"a folder", TLoadResult::Unreadable, 5650, [](const QString &f) { QDir().mkpath(f); }},
    };
    for (const Case &c : cases) {
        IsolatedEnv env;
        const QString file = env.settingsDir() + QStringLiteral("/host_settings.xml");
        c.make(file);
        const QByteArray before = readAll(file);
        THostOpt opt(file);
        // A non-default starting value lets a kept value be told apart from one reset to the
        // default.
        opt.fGeneral.fPort = 1234;
        // load() reports success in every case, including the unreadable ones. loadFile() is
        // called after it to get the three-way result, and the port check covers both calls.
        EXPECT_TRUE(opt.load()) << c.name;
        EXPECT_EQ(opt.loadFile(), c.expected) << c.name;
        EXPECT_EQ(opt.fGeneral.fPort, c.port) << c.name;
        EXPECT_EQ(readAll(file), before) << c.name; // loading never writes
    }
}

// A file holding a character XML cannot carry read before and still reads,
// each such character as U+FFFD: it is never taken for an unreadable one.
TEST(OptFile, CharactersXmlCannotCarryReadAsReplacement)
{
    IsolatedEnv env;
    const QString file = env.settingsDir() + QStringLiteral("/host_settings.xml");
    // The relix value mixes character references, a raw control byte, a raw multi-byte sequence
    // and a NUL: five characters in all, each of which must load as one U+FFFD, giving "1", one
    // replacement, "2", then four more.
    const QByteArray text = QByteArray("<host_settings><host_general><port>7001</port></host_general>"
                                       "<host_relix_settings><relix>1&#x1;2\x03&#xFFFF;\xEF\xBF\xBE")
                            + '\0' + "</relix></host_relix_settings></host_settings>";
    writeFile(file, text);
    const QString fffd(QChar(QChar::ReplacementCharacter));

    THostOpt opt(file);
    ASSERT_EQ(opt.loadFile(), TLoadResult::Loaded);
    EXPECT_EQ(opt.fGeneral.fPort, 7001);
    EXPECT_EQ(opt.fRelixSettings.fRelixId, "1" + fffd + "2" + fffd + fffd + fffd + fffd);
    // Loading left the original bytes untouched, bad characters included.
    EXPECT_EQ(readAll(file), text);

    TLoadResult found = TLoadResult::Unreadable;
    // found starts as Unreadable, so the check below shows that update() overwrote it with what it
    // found on disk.
    ASSERT_TRUE(opt.update([&] { opt.fGeneral.fPort = 7002; }, &found));
    EXPECT_EQ(found, TLoadResult::Loaded);
    const QByteArray saved = readAll(file);
    // The rewritten file holds the five replacements as real encoded text, in the same order, so
    // the next load needs no substitution.
    EXPECT_TRUE(saved.contains("<relix>1\xEF\xBF\xBD" "2\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</relix>"))
        << saved.constData();
    EXPECT_EQ(folderEntries(env.settingsDir()), QStringList{QStringLiteral("host_settings.xml")});
}

TEST(OptFile, UnreadableFileIsNeverOverwrittenButCanBeMovedAside)
{
    IsolatedEnv env;
    const QString file = env.settingsDir() + QStringLiteral("/host_settings.xml");
    const QByteArray damaged = "<host_settings><host_general><port>70";
    writeFile(file, damaged);

    THostOpt opt(file);
    // found starts as Loaded, so the Unreadable below must come from update() itself.
    TLoadResult found = TLoadResult::Loaded;
    // update() refuses to write over an unreadable file, so the lambda's change never reaches the
    // disk.
    EXPECT_FALSE(opt.update([&] { opt.fGeneral.fPort = 6000; }, &found));
    EXPECT_EQ(found, TLoadResult::Unreadable);
    EXPECT_EQ(readAll(file), damaged);

    QString aside;
    // The file is renamed within its own folder, to a name made of the file name plus ".bad-" and
    // a suffix.
    ASSERT_TRUE(TOptBase::moveAside(file, &aside));
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(QFileInfo(aside).fileName().startsWith(QStringLiteral("host_settings.xml.bad-")))
        << aside.toStdString();
    EXPECT_EQ(QFileInfo(aside).absolutePath(), QFileInfo(file).absolutePath());
    EXPECT_EQ(readAll(aside), damaged);

    // A second bad file in the same second gets a name of its own.
    writeFile(file, damaged);
    QString aside2;
    ASSERT_TRUE(TOptBase::moveAside(file, &aside2));
    EXPECT_NE(aside2, aside);
    // With no file left, moveAside reports failure instead of succeeding on nothing.
    EXPECT_FALSE(TOptBase::moveAside(file)); // nothing left to move

    // With the file gone, update() sees Missing, starts from the defaults and writes a fresh file
    // holding the change.
    EXPECT_TRUE(opt.update([&] { opt.fGeneral.fPort = 6000; }, &found));
    EXPECT_EQ(found, TLoadResult::Missing);
    THostOpt back(file);
    EXPECT_EQ(back.loadFile(), TLoadResult::Loaded);
    EXPECT_EQ(back.fGeneral.fPort, 6000);
}

// A failed save or update says why, naming the path and in the system's
// words; a success clears the reason.
TEST(OptFile, AFailedSaveSaysWhy)
{
    IsolatedEnv env;
    const QString file = env.settingsDir() + QStringLiteral("/host_settings.xml");
    THostOpt opt(file);
    ASSERT_TRUE(opt.save(true));
    EXPECT_EQ(opt.lastError(), QString());

    // In the way of the atomic replace, for root too.
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral(".tmp")));
    // A folder at the temporary path makes the write fail with EISDIR. The message must name that
    // path and use the system's text for the error.
    EXPECT_FALSE(opt.save(true));
    EXPECT_EQ(opt.lastError(), QStringLiteral("cannot replace \"%1.tmp\": %2").arg(file, qt_error_string(EISDIR)));
    // update() fails at the same point and leaves the same message as save().
    EXPECT_FALSE(opt.update([&] { opt.fGeneral.fPort = 6000; }));
    EXPECT_EQ(opt.lastError(), QStringLiteral("cannot replace \"%1.tmp\": %2").arg(file, qt_error_string(EISDIR)));
    // Removing the folder lets later saves reach the replace step again.
    ASSERT_TRUE(QDir().rmdir(file + QStringLiteral(".tmp")));

    writeFile(file, "<host_settings><host_general><port>70");
    // The truncated file is unreadable, so update() refuses to write and its message says the file
    // is kept.
    EXPECT_FALSE(opt.update([&] { opt.fGeneral.fPort = 6000; }));
    EXPECT_EQ(opt.lastError(), QStringLiteral("the settings file \"%1\" cannot be read; it is kept as it is").arg(file));

    ASSERT_TRUE(TOptBase::moveAside(file));
    // Once the file is moved aside, update() writes a new one, and that success empties
    // lastError().
    EXPECT_TRUE(opt.update([&] { opt.fGeneral.fPort = 6000; }));
    EXPECT_EQ(opt.lastError(), QString());
}

TEST(OptFile, KillDuringRepeatedSavesAlwaysLeavesAWholeFile)
{
    IsolatedEnv env;
    const QString file = env.settingsDir() + QStringLiteral("/host_settings.xml");
    const QString temp = file + QStringLiteral(".tmp");
    // A fixed seed makes the sequence of pauses the same on every run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause(0, 60);
    int sawTemp = 0;
    constexpr int Rounds = 25;
    for (int round = 0; round < Rounds; ++round) {
        ToolProcess tool;
        // spin saves in an endless loop and prints "ready" after its first save, so a complete
        // file exists before any kill.
        tool.start({QStringLiteral("spin"), file});
        ASSERT_TRUE(tool.process->waitForStarted(10000));
        ASSERT_TRUE(tool.process->waitForReadyRead(20000)) << "round " << round;
        ASSERT_TRUE(tool.process->readAllStandardOutput().startsWith("ready"));
        // Even rounds kill after a random pause of 0 to 60 ms, landing at any point in the save
        // loop.
        if (round % 2 == 0) {
            QThread::msleep(static_cast<unsigned long>(pause(rng)));
        } else {
            // Aim at the write itself: strike as soon as the next temporary
            // file appears.
            QElapsedTimer spent;
            spent.start();
            // Busy-waits without sleeping, so the kill follows the temporary file's appearance as
            // closely as possible; the 5 s limit ends the wait if the file never appears.
            while (!QFileInfo::exists(temp) && spent.elapsed() < 5000) {
            }
        }
        tool.process->kill();
        ASSERT_TRUE(tool.process->waitForFinished(10000));

        // A temporary file still present after the kill means a write was cut off; the target must
        // load all the same.
        if (QFileInfo::exists(temp))
            ++sawTemp;
        THostOpt opt(file);
        ASSERT_EQ(opt.loadFile(), TLoadResult::Loaded) << "round " << round;
        // Port and certificate come from the same save.
        const QByteArray stamp = QByteArray::number(opt.fGeneral.fPort);
        const QByteArray &blob = opt.fCertificate.fCertificate;
        // Each save writes a 256 KiB blob stamped at both ends with the same counter as the port,
        // so a port from one save paired with a blob from another fails the stamp check.
        ASSERT_EQ(blob.size(), 256 * 1024) << "round " << round;
        EXPECT_TRUE(blob.startsWith(stamp) && blob.endsWith(stamp)) << "round " << round;
        EXPECT_EQ(modeOf(file), 0600);
    }
    // The stale temporary file of a killed save goes with the next save.
    THostOpt opt(file);
    ASSERT_TRUE(opt.save(true));
    EXPECT_EQ(folderEntries(env.settingsDir()), QStringList{QStringLiteral("host_settings.xml")});
    // Some kills must have struck in the middle of a write.
    EXPECT_GT(sawTemp, 0);
    // Writes the count into gtest's test output, so the number of mid-write kills can be seen for
    // each run.
    RecordProperty("killed_with_temporary_file_present", sawTemp);
}

TEST(OptFile, TwoProcessesUpdatingInTurnLoseNoChange)
{
    IsolatedEnv env;
    const QString file = env.settingsDir() + QStringLiteral("/host_settings.xml");
    THostOpt seed(file);
    // No bump touches this field. It must still read "kept" at the end, so no update may rewrite
    // the file from defaults.
    seed.fSecurity.fPwdHash = QStringLiteral("kept");
    ASSERT_TRUE(seed.save(true));

    constexpr int Count = 150;
    ToolProcess x, y;
    // Both tools start at once and each updates the same file 150 times, one on the X field and
    // one on the Y field.
    x.start({QStringLiteral("bump"), file, QStringLiteral("x"), QString::number(Count)});
    y.start({QStringLiteral("bump"), file, QStringLiteral("y"), QString::number(Count)});
    ASSERT_TRUE(x.process->waitForFinished(120000));
    ASSERT_TRUE(y.process->waitForFinished(120000));
    EXPECT_EQ(x.process->exitCode(), 0) << x.process->readAllStandardError().toStdString();
    EXPECT_EQ(y.process->exitCode(), 0) << y.process->readAllStandardError().toStdString();

    THostOpt opt(file);
    ASSERT_EQ(opt.loadFile(), TLoadResult::Loaded);
    // Both counts reach 150 only if every update read the other process's latest write before
    // writing its own.
    EXPECT_EQ(opt.fGeneral.fNotificationPanel.fNotificationPanelX, Count);
    EXPECT_EQ(opt.fGeneral.fNotificationPanel.fNotificationPanelY, Count);
    EXPECT_EQ(opt.fSecurity.fPwdHash, QStringLiteral("kept"));
    EXPECT_EQ(folderEntries(env.settingsDir()), QStringList{QStringLiteral("host_settings.xml")});
}

TEST(OptFile, ThreadsUpdatingTheirOwnRecordsLoseNoChange)
{
    IsolatedEnv env;
    const QString file = env.settingsDir() + QStringLiteral("/host_settings.xml");
    constexpr int Threads = 4;
    constexpr int Count = 40;
    std::atomic<int> failures{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < Threads; ++t) {
        // Each thread builds a fresh record for every update, so the file is the only state the
        // threads share.
        threads.emplace_back(QThread::create([&, t] {
            for (int i = 0; i < Count; ++i) {
                THostOpt opt(file);
                const bool ok = opt.update([&] {
                    // Threads 0 and 2 bump X and threads 1 and 3 bump Y, which gives 2 × 40 = 80
                    // increments for each field.
                    if (t % 2 == 0)
                        ++opt.fGeneral.fNotificationPanel.fNotificationPanelX;
                    else
                        ++opt.fGeneral.fNotificationPanel.fNotificationPanelY;
                });
                if (!ok)
                    ++failures;
            }
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        ASSERT_TRUE(thread->wait(60000));
    EXPECT_EQ(failures.load(), 0);
    THostOpt opt(file);
    opt.load();
    EXPECT_EQ(opt.fGeneral.fNotificationPanel.fNotificationPanelX, Count * Threads / 2);
    EXPECT_EQ(opt.fGeneral.fNotificationPanel.fNotificationPanelY, Count * Threads / 2);
}
