// What an injector holds and lends, recorded so that a killed process's keys,
// buttons and borrowed keycodes can be let go by the next one: the record's
// form, which records count as left over, and a real kill -9 on a private
// Xvfb.

#include <gtest/gtest.h>

// Qt before Xlib, whose macros clash with Qt's names.
#include <QDir>
#include <QProcess>

#include "test_env.h"
#include "x11_client.h"
#include "xvfb_server.h"

#include "platform/held_input_record.h"
#include "platform/platform_backend.h"
#include "platform/x11_backend.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kolvo::platform;
using kolvo::test::IsolatedEnv;
using kolvo::test::X11Client;
using kolvo::test::XvfbServer;

namespace {

// The time budget for each wait on Xvfb, the holder process or a predicate.
constexpr int kWaitMs = 5000;
// What the holder types: a character on no key of the test server.
constexpr KeySym kBorrowedKeysym = 0x1000416;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Only regular files named held-input-* are listed, sorted by name, so lists of them compare in a
// fixed order and other files are left out.
std::vector<std::string> recordFiles(const QString &folder)
{
    std::vector<std::string> out;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("held-input-*")}, QDir::Files, QDir::Name))
        out.push_back((folder + QLatin1Char('/') + name).toStdString());
    return out;
}

// ---------------------------------------------------------------- the form

TEST(HeldInputRecord, OneLinePerItemBetweenHeaderAndEnd)
{
    HeldInput input;
    input.display = ":7";
    input.keys = {50, 37};
    input.buttons = {1};
    input.lent = {{93, 0x1000416}};
    // Keys are written in ascending order (37 before 50) whatever order they were given in, and
    // the lent keysym 0x1000416 is written in decimal as 16778262.
    const std::string text = formatHeldInput(input);
    EXPECT_EQ(text, "kolvo-held-input 1\ndisplay :7\nkey 37\nkey 50\nbutton 1\nlend 93 16778262\nend\n");
    HeldInput back;
    ASSERT_TRUE(parseHeldInput(text, back));
    EXPECT_EQ(back.display, ":7");
    EXPECT_EQ(back.keys, input.keys);
    EXPECT_EQ(back.buttons, input.buttons);
    EXPECT_EQ(back.lent, input.lent);

    // A record holding nothing still has its header, display and end lines.
    HeldInput nothing;
    nothing.display = ":7";
    EXPECT_EQ(formatHeldInput(nothing), "kolvo-held-input 1\ndisplay :7\nend\n");
}

TEST(HeldInputRecord, OnlyWholeRecordsAreRead)
{
    const std::string head = "kolvo-held-input 1\ndisplay :7\n";
    struct Case
    {
        const char *name;
        std::string text;
        bool whole;
    };
    // Only one case is accepted: text after the first end line is ignored. Keycodes must lie
    // within 8 to 255 and buttons must not be 0; a sign, an overflow, an unknown word, a second
    // display line or an oversized record each makes the whole text unreadable.
    const Case cases[] = {
        {"empty", "", false},
        {"no end", head + "key 50\n", false},
        {"cut in a line", head + "key 50\nen", false},
        {"foreign header", "held 1\ndisplay :7\nend\n", false},
        {"no display", "kolvo-held-input 1\nkey 50\nend\n", false},
        {"keycode below X's range", head + "key 7\nend\n", false},
        {"keycode above X's range", head + "key 256\nend\n", false},
        {"button 0", head + "button 0\nend\n", false},
        {"a sign", head + "key -50\nend\n", false},
        {"huge number", head + "key 99999999999999999999\nend\n", false},
        {"lend without keysym", head + "lend 93\nend\n", false},
        {"unknown word", head + "axis 3\nend\n", false},
        {"a second display", head + "display :8\nend\n", false},
        {"the tail of a longer record after the end", head + "key 50\nend\nkey 62\nbutton 3\nend\n", true},
        {"over the size bound", head + std::string(kMaxHeldInputRecordBytes, 'k') + "\nend\n", false},
    };
    for (const Case &c : cases) {
        HeldInput input;
        EXPECT_EQ(parseHeldInput(c.text, input), c.whole) << c.name;
    }
    HeldInput input;
    // The tail after the first end is dropped, so key 62 and button 3 never reach input.
    ASSERT_TRUE(parseHeldInput(head + "key 50\nend\nkey 62\nbutton 3\nend\n", input));
    EXPECT_EQ(input.keys, std::set<unsigned>{50});
    EXPECT_TRUE(input.buttons.empty());
}

// ---------------------------------------------------------- left over

TEST(HeldInputRecord, OnlyRecordsOfEndedProcessesOnTheDisplayAreLeftOver)
{
    // A private runtime folder, so the records here meet no others.
    IsolatedEnv env;
    const std::string folder = env.runtimeDir().toStdString();
    auto record = [](const char *display, std::set<unsigned> keys, std::set<unsigned> buttons,
                     std::map<unsigned, unsigned long> lent) {
        HeldInput input;
        input.display = display;
        input.keys = std::move(keys);
        input.buttons = std::move(buttons);
        input.lent = std::move(lent);
        return input;
    };
    // Files nobody holds locked are what ended processes left.
    writeFile(folder + "/held-input-1-0", formatHeldInput(record(":7", {50, 64}, {1}, {{93, 0x1000416}})));
    writeFile(folder + "/held-input-2-0", formatHeldInput(record(":7", {37}, {}, {})));
    writeFile(folder + "/held-input-3-0", formatHeldInput(record(":8", {66}, {}, {})));
    // Cut off with no end line, this record is unreadable and is removed on the first pass,
    // whether or not the release succeeds.
    writeFile(folder + "/held-input-4-0", "kolvo-held-input 1\ndisplay :7\nkey 9"); // cut off
    // An empty file is read as one still being written, so it is kept.
    writeFile(folder + "/held-input-5-0", "");                                       // being made
    writeFile(folder + "/other-file", formatHeldInput(record(":7", {24}, {}, {})));
    // A live injector's record, locked by this process.
    auto live = HeldInputFile::create(folder);
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(live->write(record(":7", {64}, {3}, {{94, 0x10020AC}})));

    int calls = 0;
    HeldInput dead, held;
    // A release that cannot reach the display keeps the records for later
    // (the unreadable one goes all the same).
    EXPECT_FALSE(takeLeftoverInput(folder, ":7", [&](const HeldInput &, const HeldInput &) { return false; }));
    // After the failed release, records 1, 2, 3 and 5 plus the live one remain: only the cut-off
    // record is gone.
    EXPECT_EQ(recordFiles(env.runtimeDir()).size(), 5u);
    // One call covers both dead records on :7. Their keys are merged (50 and 64 with 37 give 37,
    // 50, 64), and the second argument is what live injectors hold, so key 64, held by both, can
    // be kept down.
    ASSERT_TRUE(takeLeftoverInput(folder, ":7", [&](const HeldInput &d, const HeldInput &l) {
        ++calls;
        dead = d;
        held = l;
        return true;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dead.keys, (std::set<unsigned>{37, 50, 64}));
    EXPECT_EQ(dead.buttons, std::set<unsigned>{1});
    EXPECT_EQ(dead.lent, (std::map<unsigned, unsigned long>{{93, 0x1000416}}));
    EXPECT_EQ(held.keys, std::set<unsigned>{64});
    EXPECT_EQ(held.buttons, std::set<unsigned>{3});
    EXPECT_EQ(held.lent.count(94), 1u);

    // Removed: the released records. Left: the one for display :8, the empty one, and the live
    // one, which is filtered out below.
    const std::vector<std::string> left = recordFiles(env.runtimeDir());
    const std::vector<std::string> expected = {folder + "/held-input-3-0", folder + "/held-input-5-0"};
    std::vector<std::string> others;
    for (const std::string &path : left) {
        if (path != live->path())
            others.push_back(path);
    }
    EXPECT_EQ(others, expected);
    // A name without the held-input- prefix is never touched.
    EXPECT_TRUE(QFile::exists(QStringLiteral("%1/other-file").arg(env.runtimeDir())));

    // Nothing left over: no call. The live record goes with its injector.
    calls = 0;
    // With nothing left over, the callback is not run and the result is still true.
    ASSERT_TRUE(takeLeftoverInput(folder, ":7", [&](const HeldInput &, const HeldInput &) { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
    const std::string livePath = live->path();
    // Destroying the live HeldInputFile deletes its record.
    live.reset();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(livePath)));
    // An absent folder reports failure without calling the (empty) callback.
    EXPECT_FALSE(takeLeftoverInput(folder + "/missing", ":7", {}));
}

// ------------------------------------------------------------- on X11

class HeldInputX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fServer.start(640, 480)) << "Xvfb did not start";
        fClient = std::make_unique<X11Client>(fServer.displayName());
        ASSERT_NE(fClient->display(), nullptr);
        fFolder = fEnv.runtimeDir();
        // Injectors made from here on record into this test's folder.
        setInputRecordFolder(fFolder.toStdString());
        X11Options options;
        options.displayName = fServer.displayName();
        fBackend = std::make_shared<X11Backend>(options);
        fScope = std::make_unique<ScopedBackend>(fBackend);
    }

    void TearDown() override
    {
        // The folder is cleared first, so no later injector records into a folder that goes away
        // with fEnv.
        setInputRecordFolder({});
        if (fHolder.state() != QProcess::NotRunning) {
            fHolder.kill();
            fHolder.waitForFinished(kWaitMs);
        }
        fScope.reset();
        fClient.reset();
    }

    void startHolder()
    {
        // The holder gets the server and the folder. Output is polled 50 ms at a time until it
        // prints held or exits, and its stderr is shown on failure.
        fHolder.start(QStringLiteral(INPUT_HOLDER_EXE),
                      {QString::fromStdString(fServer.displayName()), fFolder});
        ASSERT_TRUE(fHolder.waitForStarted(kWaitMs));
        ASSERT_TRUE(kolvo::test::waitFor(
            [&] {
                fHolder.waitForReadyRead(50);
                fHolderOutput += fHolder.readAllStandardOutput();
                return fHolderOutput.contains("held\n") || fHolder.state() == QProcess::NotRunning;
            },
            kWaitMs));
        ASSERT_TRUE(fHolderOutput.contains("held\n")) << fHolder.readAllStandardError().toStdString();
    }

    void killHolder()
    {
        fHolder.kill(); // SIGKILL: no chance to let go of anything
        // Waits for the process to be gone before the server state is checked.
        ASSERT_TRUE(fHolder.waitForFinished(kWaitMs));
    }

    bool keyDown(KeySym keysym)
    {
        char keys[32] = {};
        XQueryKeymap(fClient->display(), keys);
        const KeyCode code = XKeysymToKeycode(fClient->display(), keysym);
        // XQueryKeymap fills 256 bits, one per keycode: keycode 50 is bit 2 of byte 6. A keysym
        // with no keycode gives 0 and so reads as up.
        return code && (keys[code / 8] & (1 << (code % 8)));
    }

    bool leftButtonDown()
    {
        Display *display = fClient->display();
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
        // The pointer's modifier mask reports held buttons; Button1Mask is the left one.
        return mask & Button1Mask;
    }

    // The one record in the folder, read as it is now.
    HeldInput onlyRecord()
    {
        const std::vector<std::string> files = recordFiles(fFolder);
        HeldInput input;
        EXPECT_EQ(files.size(), 1u);
        // A missing file or a file that fails to parse records a test failure and returns an empty
        // input.
        EXPECT_TRUE(!files.empty() && parseHeldInput(readFile(files.front()), input));
        return input;
    }

    // Keycodes that carry keysym now, as the server has them.
    std::vector<unsigned> keycodesOf(KeySym keysym)
    {
        Display *display = fClient->display();
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        // The map holds perCode keysyms per keycode, so with minCode 8 and perCode 4, entry i = 10
        // belongs to keycode 8 + 10/4 = 10.
        KeySym *map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        std::vector<unsigned> out;
        for (int i = 0; map && i < (maxCode - minCode + 1) * perCode; ++i) {
            if (map[i] == keysym)
                out.push_back(static_cast<unsigned>(minCode + i / perCode));
        }
        if (map)
            XFree(map);
        // A keysym can fill several columns of one keycode, so duplicates are removed after
        // sorting.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    bool keycodeDown(unsigned code)
    {
        char keys[32] = {};
        XQueryKeymap(fClient->display(), keys);
        // The same bit test as keyDown, by keycode instead of keysym.
        return keys[code / 8] & (1 << (code % 8));
    }

    IsolatedEnv fEnv;
    XvfbServer fServer;
    std::unique_ptr<X11Client> fClient;
    QString fFolder;
    std::shared_ptr<X11Backend> fBackend;
    std::unique_ptr<ScopedBackend> fScope;
    QProcess fHolder;
    QByteArray fHolderOutput;
};

TEST_F(HeldInputX11Test, TheRecordFollowsWhatIsHeldAndLent)
{
    auto injector = fBackend->createInputInjector();
    // Re-reads the file each time, so every expectation sees it as written after the last post.
    auto recorded = [&] { return onlyRecord(); };
    const unsigned shift = XKeysymToKeycode(fClient->display(), XK_Shift_L);
    // Typing a character that is on no key borrows a keycode; the record lists it both as lent and
    // as a held key.
    injector->postText(u'\u0416', true);
    const std::vector<unsigned> lent = keycodesOf(kBorrowedKeysym);
    ASSERT_EQ(lent.size(), 1u);
    EXPECT_EQ(recorded().lent, (std::map<unsigned, unsigned long>{{lent[0], kBorrowedKeysym}}));
    EXPECT_EQ(recorded().keys, std::set<unsigned>{lent[0]});
    EXPECT_EQ(recorded().display, fServer.displayName());
    injector->postKey(keycode::kShift, true, modifier::kShift);
    EXPECT_EQ(recorded().keys, (std::set<unsigned>{shift, lent[0]}));
    injector->postMouse(MouseEventType::LeftDown, QPoint(5, 5), MouseButton::Left, 1, modifier::kShift);
    EXPECT_EQ(recorded().buttons, std::set<unsigned>{1});

    injector->postText(u'\u0416', false);
    injector->postMouse(MouseEventType::LeftUp, QPoint(5, 5), MouseButton::Left, 1, 0);
    injector->postKey(keycode::kShift, false, 0);
    EXPECT_TRUE(recorded().keys.empty());
    EXPECT_TRUE(recorded().buttons.empty());
    // Releasing the key leaves the lent keycode in the record; only releaseAll gives it back.
    EXPECT_EQ(recorded().lent.size(), 1u); // lent until the injector lets go of all
    injector->releaseAll();
    EXPECT_TRUE(recorded().holdsNothing());
    injector.reset();
    // Destroying the injector removes its record file.
    EXPECT_TRUE(recordFiles(fFolder).empty());
}

TEST_F(HeldInputX11Test, KeysOnLentKeycodesAreRecordedAsHeldAndLent)
{
    auto injector = fBackend->createInputInjector();
    // What a keycode the injector lends adds to the server's own keys.
    auto lentFor = [&](KeySym keysym, const std::vector<unsigned> &before) {
        std::vector<unsigned> added;
        for (unsigned code : keycodesOf(keysym)) {
            if (std::find(before.begin(), before.end(), code) == before.end())
                added.push_back(code);
        }
        return added;
    };
    const std::vector<unsigned> aKeys = keycodesOf(XK_a);
    const std::vector<unsigned> keypadZeroKeys = keycodesOf(XK_KP_0);
    ASSERT_EQ(aKeys.size(), 1u);

    // The A key held, and an a typed meanwhile on a keycode of its own.
    injector->postKey(0, true, 0);
    // The a typed while A is held does not reuse the held key; it gets a lent keycode of its own.
    injector->postText(u'a', true);
    const std::vector<unsigned> lentA = lentFor(XK_a, aKeys);
    ASSERT_EQ(lentA.size(), 1u);
    EXPECT_EQ(onlyRecord().keys, (std::set<unsigned>{aKeys[0], lentA[0]}));
    EXPECT_EQ(onlyRecord().lent, (std::map<unsigned, unsigned long>{{lentA[0], XK_a}}));
    injector->postText(u'a', false);
    injector->postKey(0, false, 0);
    EXPECT_TRUE(onlyRecord().keys.empty());

    // The keypad's 0 goes on a keycode that gives it whatever NumLock says.
    injector->postKey(82, true, 0);
    const std::vector<unsigned> lentZero = lentFor(XK_KP_0, keypadZeroKeys);
    ASSERT_EQ(lentZero.size(), 1u);
    EXPECT_EQ(onlyRecord().keys, std::set<unsigned>{lentZero[0]});
    // The keycode lent for a stays lent after its key is released, so both are listed.
    EXPECT_EQ(onlyRecord().lent,
              (std::map<unsigned, unsigned long>{{lentA[0], XK_a}, {lentZero[0], XK_KP_0}}));
    injector->postKey(82, false, 0);
    EXPECT_TRUE(onlyRecord().keys.empty());

    injector->releaseAll();
    EXPECT_TRUE(onlyRecord().holdsNothing());
    // After releaseAll, the server's mapping for both keysyms is as it was before.
    EXPECT_EQ(keycodesOf(XK_a), aKeys);
    EXPECT_EQ(keycodesOf(XK_KP_0), keypadZeroKeys);
}

struct RecoveryCase
{
    // Test name, printed by PrintTo and used as the instance name.
    const char *name;
    bool byExplicitCall; // else by the next injector's first use
};

// Lets gtest print a case by its name.
void PrintTo(const RecoveryCase &c, std::ostream *os)
{
    *os << c.name;
}

class HeldInputRecoveryTest : public HeldInputX11Test, public ::testing::WithParamInterface<RecoveryCase>
{
};

TEST_P(HeldInputRecoveryTest, AKilledProcessesInputIsLetGoByTheNext)
{
    // The local user's own XTest client holds a key nobody recorded.
    Display *user = fClient->display();
    // This key is held on the test's own XTest connection, which no record covers, and it must
    // still be down after the recovery.
    const KeyCode userKey = XKeysymToKeycode(user, XK_Control_R);
    XTestFakeKeyEvent(user, userKey, True, CurrentTime);
    XSync(user, False);

    startHolder();
    ASSERT_TRUE(keyDown(XK_Shift_L));
    ASSERT_TRUE(leftButtonDown());
    const std::vector<unsigned> lent = keycodesOf(kBorrowedKeysym);
    ASSERT_EQ(lent.size(), 1u);
    ASSERT_TRUE(keycodeDown(lent[0]));
    ASSERT_EQ(recordFiles(fFolder).size(), 1u);

    // SIGKILL gives the holder no chance to release anything, and its record stays unlocked in the
    // folder.
    killHolder();
    // The server keeps all of it after the client is gone.
    XSync(user, False);
    EXPECT_TRUE(keyDown(XK_Shift_L));
    EXPECT_TRUE(leftButtonDown());
    EXPECT_EQ(keycodesOf(kBorrowedKeysym), lent);

    std::unique_ptr<InputInjector> next;
    // Either releaseLeftoverInput is called directly, or a new injector finds the left-over record
    // itself; by the time its isButtonDown answers, the holder's button is already up.
    if (GetParam().byExplicitCall) {
        ASSERT_TRUE(releaseLeftoverInput());
    } else {
        next = fBackend->createInputInjector();
        EXPECT_FALSE(next->isButtonDown(MouseButton::Left));
    }
    XSync(user, False);
    EXPECT_FALSE(keyDown(XK_Shift_L));
    EXPECT_FALSE(leftButtonDown());
    EXPECT_FALSE(keycodeDown(lent[0]));
    // The borrowed keycode is given back, so the keysym is on no key again.
    EXPECT_TRUE(keycodesOf(kBorrowedKeysym).empty());
    EXPECT_TRUE(keyDown(XK_Control_R)) << "the user's own key was let go";
    // Only the next injector's own record stays, while it lives.
    EXPECT_EQ(recordFiles(fFolder).size(), next ? 1u : 0u);
    next.reset();
    EXPECT_TRUE(recordFiles(fFolder).empty());

    // Releases the user's key so the server is left clean.
    XTestFakeKeyEvent(user, userKey, False, CurrentTime);
    XSync(user, False);
}

INSTANTIATE_TEST_SUITE_P(Paths, HeldInputRecoveryTest,
                         ::testing::Values(RecoveryCase{"ExplicitCall", true}, RecoveryCase{"NextInjector", false}),
                         [](const ::testing::TestParamInfo<RecoveryCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(HeldInputX11Test, ALiveProcessKeepsWhatItHolds)
{
    startHolder();
    const std::vector<unsigned> lent = keycodesOf(kBorrowedKeysym);
    ASSERT_EQ(lent.size(), 1u);
    {
        // The server still shows the holder's button down, since the holder is alive.
        auto next = fBackend->createInputInjector();
        EXPECT_TRUE(next->isButtonDown(MouseButton::Left));
        // Succeeds while the holder's locked record stays untouched, so nothing of the holder's is
        // released.
        ASSERT_TRUE(releaseLeftoverInput());
        // The next injector posts and ends, letting go of its own only.
        next->postKey(0, true, 0);
        next->postKey(0, false, 0);
    }
    XSync(fClient->display(), False);
    EXPECT_TRUE(keyDown(XK_Shift_L));
    EXPECT_TRUE(leftButtonDown());
    EXPECT_EQ(keycodesOf(kBorrowedKeysym), lent);
    EXPECT_EQ(recordFiles(fFolder).size(), 1u);

    // Once the holder is killed, its record is left over and the same call releases all it held.
    killHolder();
    ASSERT_TRUE(releaseLeftoverInput());
    XSync(fClient->display(), False);
    EXPECT_FALSE(keyDown(XK_Shift_L));
    EXPECT_FALSE(leftButtonDown());
    EXPECT_TRUE(keycodesOf(kBorrowedKeysym).empty());
    EXPECT_TRUE(recordFiles(fFolder).empty());
}

TEST_F(HeldInputX11Test, WithoutAFolderNothingIsRecorded)
{
    // With no folder set, injectors write no record.
    setInputRecordFolder({});
    auto injector = fBackend->createInputInjector();
    injector->postKey(keycode::kShift, true, modifier::kShift);
    // The press travels on the injector's own connection.
    EXPECT_TRUE(kolvo::test::waitFor([&] { return keyDown(XK_Shift_L); }, kWaitMs));
    EXPECT_TRUE(recordFiles(fFolder).empty());
    // With no folder there is nothing to take, and the call still reports success.
    EXPECT_TRUE(releaseLeftoverInput());
}

} // namespace
