// The Viewer's input end to end: records from the test Viewer through the
// built service and its real worker into a private 1280x800 Xvfb, where X
// clients record what they receive and the server shows what is held.

#include "screen_fixture.h"

#include "input_records.h"

#include <QProcess>
#include <QRandomGenerator>

#include <csignal>

// Xlib last: its macros clash with Qt's and GoogleTest's names.
#include "x11_client.h"
#include <X11/keysym.h>

using namespace kolvo::viewer;
using kolvo::test::ScreenFixture;
using kolvo::test::waitFor;
using kolvo::test::X11Client;

namespace {

// Injected input reaches the X server within this, also from the sanitizer
// build on a loaded machine; only a failure waits it out.
constexpr int EventMs = 20000;
// A worker's start (and the next one's, after the relay notices that the
// killed one is gone).
constexpr int NextWorkerMs = 20000;
constexpr long RecordedInput = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;

quint32 across(int pixel, int size)
{
    return input::position(pixel, size);
}

} // namespace

class RealInput : public ScreenFixture
{
protected:
    void SetUp() override
    {
        startRealScreenService();
        fX = std::make_unique<X11Client>(display());
        ASSERT_TRUE(fX->showWindow(QRect(0, 0, RealWidth, RealHeight), 0x404040, RecordedInput));
        fX->focus();
        fKeymapBefore = fX->keyboardMapping();
        fScreen = openScreen(ScreenSettings{});
        ASSERT_TRUE(fScreen);
        // Records sent before the worker's input channel is there would wait
        // in the relay; the tests time what follows from here. The worker
        // starts as the screen opens: as long as a loaded machine needs.
        ASSERT_TRUE(waitFor([&] { return inputChannelsOpened() >= 1; }, NextWorkerMs)) << serviceStderr().toStdString();
    }

    void TearDown() override
    {
        fScreen.reset();
        ScreenFixture::TearDown();
    }

    void send(const QByteArray &records) { ASSERT_TRUE(fScreen->sendInput(records)); }

    bool pointerAt(const QPoint &p)
    {
        return waitFor([&] { return fX->pointer() == p; }, EventMs);
    }

    // Waits for count events of type (reading them all) and returns them.
    std::vector<XEvent> waitEvents(int type, size_t count)
    {
        fX->waitForEvent([&](const XEvent &) { return fX->events(type).size() >= count; }, EventMs);
        return fX->events(type);
    }

    std::vector<KeySym> pressedKeysyms(size_t count)
    {
        std::vector<KeySym> out;
        for (const XEvent &e : waitEvents(KeyPress, count))
            out.push_back(X11Client::keysymOf(e));
        return out;
    }

    // The characters of the pressed keys: Latin-1 keysyms are their own
    // code, lent keycodes may carry the Unicode form of a keysym.
    std::vector<char32_t> pressedCharacters(size_t count)
    {
        std::vector<char32_t> out;
        for (KeySym k : pressedKeysyms(count)) {
            if (k == XK_Cyrillic_ZHE)
                out.push_back(U'\u0416');
            else if ((k & 0xFF000000) == 0x01000000)
                out.push_back(char32_t(k & 0xFFFFFF));
            else
                out.push_back(k <= 0xFF ? char32_t(k) : 0);
        }
        return out;
    }

    // Shift and the left button down through the Viewer, plus a character
    // that borrows a spare keycode.
    void holdShiftAndButton()
    {
        send(input::text(QStringLiteral("\u0416")) + input::keyDown(16)
             + input::buttonDown(across(600, RealWidth), across(300, RealHeight)));
        ASSERT_TRUE(waitFor([&] { return fX->keyDown(XK_Shift_L) && (fX->buttonsDown() & Button1Mask); }, EventMs));
    }

    void expectNothingHeld(int ms)
    {
        EXPECT_TRUE(waitFor([&] { return fX->keysDown().empty() && fX->buttonsDown() == 0; }, ms))
            << fX->keysDown().size() << " keys and buttons " << fX->buttonsDown();
        EXPECT_TRUE(waitFor([&] { return fX->keyboardMapping() == fKeymapBefore; }, EventMs))
            << "a borrowed keycode kept its keysym";
    }

    std::unique_ptr<X11Client> fX;
    std::unique_ptr<ScreenClient> fScreen;
    std::vector<KeySym> fKeymapBefore;
};

TEST_F(RealInput, PositionsMapOntoTheWholeScreen)
{
    send(input::move(32768, 32768));
    EXPECT_TRUE(pointerAt(QPoint(640, 400))) << fX->pointer().x() << "," << fX->pointer().y();
    send(input::move(65535, 65535));
    EXPECT_TRUE(pointerAt(QPoint(RealWidth - 1, RealHeight - 1))) << fX->pointer().x() << "," << fX->pointer().y();
}

TEST_F(RealInput, LeftClickOnAWindow)
{
    X11Client target(display());
    const QRect area(200, 100, 100, 80);
    ASSERT_TRUE(target.showWindow(area, 0x00FF00, ButtonPressMask | ButtonReleaseMask));
    send(input::click(across(250, RealWidth), across(140, RealHeight)));
    ASSERT_TRUE(target.waitForEvent([](const XEvent &e) { return e.type == ButtonRelease; }, EventMs));
    const auto presses = target.events(ButtonPress);
    const auto releases = target.events(ButtonRelease);
    ASSERT_EQ(presses.size(), 1u);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(presses[0].xbutton.button, 1u);
    EXPECT_EQ(releases[0].xbutton.button, 1u);
    EXPECT_EQ(QPoint(presses[0].xbutton.x_root, presses[0].xbutton.y_root), QPoint(250, 140));
}

struct KeyCase
{
    const char *name;
    std::vector<qint32> keys; // pressed in order, released in reverse
    std::vector<KeySym> expected;
    unsigned lastState; // modifier state of the last press
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class RealKeys : public RealInput, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(RealKeys, ArriveAsXKeys)
{
    const KeyCase &c = GetParam();
    QByteArray records;
    for (qint32 k : c.keys)
        records += input::keyDown(k);
    for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it)
        records += input::keyUp(*it);
    send(records);
    EXPECT_EQ(pressedKeysyms(c.expected.size()), c.expected);
    const auto presses = fX->events(KeyPress);
    ASSERT_FALSE(presses.empty());
    EXPECT_EQ(presses.back().xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), c.lastState);
    EXPECT_EQ(waitEvents(KeyRelease, c.expected.size()).size(), c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RealKeys,
    ::testing::Values(KeyCase{"A", {65}, {XK_a}, 0u},
                      KeyCase{"ControlC", {17, 67}, {XK_Control_L, XK_c}, unsigned(ControlMask)},
                      KeyCase{"Alt", {18}, {XK_Alt_L}, 0u}, KeyCase{"Windows", {91}, {XK_Super_L}, 0u}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

TEST_F(RealInput, TypedTextArrivesAsItsCharacters)
{
    send(input::text(QStringLiteral("h\u00E9llo \u0416\U0001F600")));
    const std::u32string typed = U"h\u00E9llo \u0416\U0001F600";
    const std::vector<char32_t> expected(typed.begin(), typed.end());
    EXPECT_EQ(pressedCharacters(expected.size()), expected);
    EXPECT_EQ(waitEvents(KeyRelease, expected.size()).size(), expected.size());
}

TEST_F(RealInput, AWheelNotchIsOneClickAndPartsOfNotchesAddUp)
{
    struct WheelStep
    {
        qint32 amount;
        size_t clicks;
        unsigned xButton;
    };
    // One record each, in this order: what is left of a notch carries over.
    const WheelStep steps[] = {{120, 1, 4u}, {60, 0, 4u}, {60, 1, 4u}, {-120, 1, 5u}, {240, 2, 4u}};
    send(input::move(32768, 32768));
    for (const WheelStep &step : steps) {
        fX->clearEvents();
        // A key after the wheel: once it arrives, every click before it has.
        send(input::wheel(step.amount) + input::key(65));
        ASSERT_EQ(pressedKeysyms(1), std::vector<KeySym>{XK_a}) << step.amount;
        const auto presses = fX->events(ButtonPress);
        EXPECT_EQ(presses.size(), step.clicks) << step.amount;
        EXPECT_EQ(fX->events(ButtonRelease).size(), step.clicks) << step.amount;
        for (const XEvent &e : presses)
            EXPECT_EQ(e.xbutton.button, step.xButton) << step.amount;
    }
}

TEST_F(RealInput, TextWhileItsKeyIsHeldIsTypedAndTheKeyStaysDown)
{
    send(input::keyDown(65) + input::text(QStringLiteral("a")));
    ASSERT_EQ(pressedKeysyms(2), (std::vector<KeySym>{XK_a, XK_a}));
    const auto presses = fX->events(KeyPress);
    const int heldKey = int(presses[0].xkey.keycode);
    EXPECT_NE(int(presses[1].xkey.keycode), heldKey);
    EXPECT_EQ(waitEvents(KeyRelease, 1).size(), 1u);
    EXPECT_EQ(fX->keysDown(), std::vector<int>{heldKey}) << "the Viewer's held key was let go";
    send(input::keyUp(65) + input::text(QStringLiteral("a")));
    EXPECT_EQ(pressedKeysyms(3), (std::vector<KeySym>{XK_a, XK_a, XK_a}));
    EXPECT_EQ(waitEvents(KeyRelease, 3).size(), 3u);
    EXPECT_TRUE(waitFor([&] { return fX->keysDown().empty(); }, EventMs));
}

class RealKeypad : public RealInput, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RealKeypad, DigitsAndDecimalArriveWhateverNumLock)
{
    const bool numLock = GetParam();
    ASSERT_TRUE(fX->setNumLock(numLock));
    // Windows codes of the keypad's 0 to 9 and its decimal point.
    const qint32 codes[] = {96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 110};
    QByteArray records;
    for (qint32 code : codes)
        records += input::key(code);
    send(records);
    const std::vector<KeySym> expected = {XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5,
                                          XK_KP_6, XK_KP_7, XK_KP_8, XK_KP_9, XK_KP_Decimal};
    EXPECT_EQ(pressedKeysyms(expected.size()), expected);
    std::string typed;
    for (const XEvent &e : fX->events(KeyPress)) {
        std::string text;
        X11Client::keysymOf(e, &text);
        typed += text;
    }
    EXPECT_EQ(typed, "0123456789.");
    EXPECT_EQ(waitEvents(KeyRelease, expected.size()).size(), expected.size());
    EXPECT_TRUE(waitFor([&] { return fX->keysDown().empty(); }, EventMs));
    EXPECT_EQ(fX->numLock(), numLock) << "the local user's NumLock changed";
}

INSTANTIATE_TEST_SUITE_P(NumLock, RealKeypad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "On" : "Off");
                         });

TEST_F(RealInput, DisabledInputLeavesThePointer)
{
    send(input::move(across(100, RealWidth), across(100, RealHeight)));
    ASSERT_TRUE(pointerAt(QPoint(100, 100)));
    ASSERT_TRUE(fScreen->disableInput(true));
    send(input::move(across(700, RealWidth), across(500, RealHeight)));
    QThread::msleep(700);
    EXPECT_EQ(fX->pointer(), QPoint(100, 100));
    ASSERT_TRUE(fScreen->disableInput(false));
    send(input::move(across(700, RealWidth), across(500, RealHeight)));
    EXPECT_TRUE(pointerAt(QPoint(700, 500)));
}

TEST_F(RealInput, HeldInputIsReleasedWhenTheViewerStops)
{
    holdShiftAndButton();
    ASSERT_TRUE(fScreen->stop());
    expectNothingHeld(EventMs);
}

TEST_F(RealInput, HeldInputIsReleasedAtLogOff)
{
    holdShiftAndButton();
    ASSERT_TRUE(fViewer->logOff(fScreen->session()));
    expectNothingHeld(EventMs);
}

TEST_F(RealInput, HeldInputOfAKilledWorkerIsReleasedByTheNextOne)
{
    holdShiftAndButton();
    std::vector<std::pair<qint64, QString>> workers;
    ASSERT_TRUE(waitFor([&] { return (workers = liveWorkers()).size() == 1; }, EventMs));
    ASSERT_EQ(::kill(pid_t(workers.front().first), SIGKILL), 0);
    // The X server keeps the keys down until the next worker lets go of them.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto now = liveWorkers();
            return now.size() == 1 && now.front().first != workers.front().first;
        },
        NextWorkerMs));
    // Keeps the channel read so that the relay reconnects the next worker.
    ScreenPacket p;
    QElapsedTimer t;
    t.start();
    while (!(fX->keysDown().empty() && fX->buttonsDown() == 0) && t.elapsed() < NextWorkerMs)
        fScreen->readPacket(p, 200);
    expectNothingHeld(EventMs);
}

TEST_F(RealInput, HostileRecordsThroughTheLiveWorker)
{
    std::vector<std::pair<qint64, QString>> workers;
    ASSERT_TRUE(waitFor([&] { return (workers = liveWorkers()).size() == 1; }, EventMs));
    QRandomGenerator rng(20261213);
    for (int packet = 0; packet < 60; ++packet) {
        // Whole records of every type and field, now and then a cut one.
        const int records = 1 + int(rng.bounded(40));
        QByteArray bytes(records * input::RecordSize + (packet % 7 == 0 ? int(rng.bounded(1, 20)) : 0), '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(rng.bounded(256));
        // Every other packet mostly of known types.
        for (int i = 0; i + 4 <= bytes.size() && packet % 2 == 0; i += input::RecordSize) {
            const quint32 type = quint32(qint32(rng.bounded(-1, 17)));
            for (int b = 0; b < 4; ++b)
                bytes[i + b] = char((type >> (8 * b)) & 0xFF);
        }
        send(bytes);
    }
    // Everything is taken in before the channel ends, by the same worker.
    send(input::move(across(321, RealWidth), across(123, RealHeight)));
    EXPECT_TRUE(pointerAt(QPoint(321, 123)));
    EXPECT_EQ(liveWorkers(), workers);
    ASSERT_TRUE(fScreen->stop());
    expectNothingHeld(EventMs * 2);
    EXPECT_TRUE(serviceAlive());
    const QString err = serviceStderr();
    EXPECT_FALSE(err.contains(QStringLiteral("Sanitizer"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("runtime error"))) << err.toStdString();
    // A fresh channel still drives the pointer.
    auto again = openScreen(ScreenSettings{});
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->sendInput(input::move(32768, 32768)));
    EXPECT_TRUE(pointerAt(QPoint(640, 400)));
}
