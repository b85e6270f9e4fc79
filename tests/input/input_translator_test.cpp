// The Viewer's mouse, keyboard and wheel records as the injector receives
// them: positions, event types, click counting, modifier state, typed text
// and wheel notches, recorded by the fake back end.

#include "expected_key_codes.h"

#include "common/local_endpoint.h"
#include "platform/fake_backend.h"
#include "platform/platform_backend.h"
#include "screen/input_translator.h"

#include "test_env.h"

#include <gtest/gtest.h>

#include <QString>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace kolvo::platform;
using kolvo::screen::InputTranslator;

namespace {

// Record types: 1 is mouse, 2 and 13 are both key records, and 6 is wheel.
constexpr qint32 kMouse = 1;
constexpr qint32 kKey = 2;
constexpr qint32 kKeyAlt = 13;
constexpr qint32 kWheel = 6;
// Flag bits of a key record's flags field. kKeyUp is 2 like kKey, but it lives in a different
// field.
constexpr qint32 kKeyUp = 2;
constexpr qint32 kUnicode = 4;
// The fake injector's double-click interval, 0.5 s.
constexpr qint64 kIntervalMs = 500;

struct Record
{
    qint32 type;
    qint32 a;
    quint32 x;
    quint32 y;
    qint32 flags;
    qint64 afterMs = 0; // clock advance before this record
};

// Values outside the enum print as "?".
const char *name(MouseEventType type)
{
    switch (type) {
    case MouseEventType::Null: return "Null";
    case MouseEventType::LeftDown: return "LeftDown";
    case MouseEventType::LeftUp: return "LeftUp";
    case MouseEventType::RightDown: return "RightDown";
    case MouseEventType::RightUp: return "RightUp";
    case MouseEventType::OtherDown: return "OtherDown";
    case MouseEventType::OtherUp: return "OtherUp";
    case MouseEventType::Moved: return "Moved";
    case MouseEventType::LeftDragged: return "LeftDragged";
    case MouseEventType::RightDragged: return "RightDragged";
    }
    return "?";
}

// Every button other than Left and Right prints as "center".
const char *name(MouseButton button)
{
    return button == MouseButton::Left ? "left" : button == MouseButton::Right ? "right" : "center";
}

// Zero prints as "0" and anything else as hex, for example 0x20000 for the Shift flag.
QString flagsText(std::uint32_t flags)
{
    return flags ? QString::asprintf("0x%x", flags) : QStringLiteral("0");
}

// One posted input in a line, so that tables can list what they expect.
std::string describe(const InputRecord &r)
{
    // Mouse lines read like "LeftDown 100,100 left x1 0": type, pixel position, button, click
    // count, then flags. The tables below compare these strings exactly.
    switch (r.kind) {
    case InputRecord::Kind::Mouse:
        return QString::asprintf("%s %d,%d %s x%d ", name(r.mouseType), r.pos.x(), r.pos.y(), name(r.button),
                                 r.clickCount)
                   .append(flagsText(r.flags))
                   .toStdString();
    case InputRecord::Kind::Key:
        return QString::asprintf("key %d %s ", r.keyCode, r.down ? "down" : "up").append(flagsText(r.flags)).toStdString();
    case InputRecord::Kind::Text:
        // The unit is printed as four lowercase hex digits, matching the tables' "text 00e9 down".
        return QString::asprintf("text %04x %s", unsigned(r.unit), r.down ? "down" : "up").toStdString();
    case InputRecord::Kind::Wheel:
        return QString::asprintf("wheel %d", r.notches).toStdString();
    }
    return "?";
}

// Record units that land on pixel p of a display extent pixels long.
quint32 units(int p, int extent)
{
    // Rounds p * 65535 / extent to the nearest unit: pixel 720 of 1440 gives 32767.5, which
    // llround takes to 32768.
    return static_cast<quint32>(std::llround(p * 65535.0 / extent));
}

class TranslatorTest : public ::testing::Test
{
protected:
    // Members are built in declaration order: back end, scope, injector, then fNow before
    // fTranslator. The translator's clock reads fNow on each call.
    explicit TranslatorTest(int width = 1440, int height = 900)
        : fBackend(std::make_shared<FakeBackend>(width, height))
        , fScope(fBackend)
        , fInjector(fBackend->createInputInjector())
        , fTranslator(*fInjector, [this] { return fNow; })
    {
    }

    // Clears earlier inputs so only this call's posts come back. Each record first moves the clock
    // forward by its afterMs.
    std::vector<std::string> run(const std::vector<Record> &records)
    {
        fBackend->clearInputs();
        for (const Record &r : records) {
            fNow += r.afterMs;
            fTranslator.processInput(r.type, r.a, r.x, r.y, r.flags);
        }
        std::vector<std::string> out;
        for (const InputRecord &input : fBackend->inputs())
            out.push_back(describe(input));
        return out;
    }

    // Converts pixels with the display's current bounds, so call it after any resize that should
    // apply to it.
    Record mouse(int px, int py, qint32 flags, qint64 afterMs = 0)
    {
        const QRect bounds = fBackend->mainDisplayBounds();
        return {kMouse, 0, units(px, bounds.width()), units(py, bounds.height()), flags, afterMs};
    }

    std::shared_ptr<FakeBackend> fBackend;
    ScopedBackend fScope;
    std::unique_ptr<InputInjector> fInjector;
    // Starts near zero, as the monotonic tick of a fresh process does.
    qint64 fNow = 5;
    // Declared last, so the injector and fNow it refers to already exist when it is built.
    InputTranslator fTranslator;
};

using Records = std::vector<Record>;
using Posted = std::vector<std::string>;

struct Case
{
    const char *name;
    Records records;
    Posted posted;
};

// ------------------------------------------------------------------ mouse

TEST_F(TranslatorTest, PositionsScaleAcrossTheMainDisplay)
{
    struct Position
    {
        int width, height;
        quint32 x, y;
        int px, py;
    };
    // Decoding matches x * width / 65535, rounded. 65534 at width 1280 is 1279.98, so 1280.
    // 0xFFFFFFFF is 65537 * 65535, so width 1280 gives 83887360. At width 40000 the product
    // 2621480000 passes INT_MAX and clamps.
    const Position cases[] = {
        {1440, 900, 32768, 0, 720, 0},
        {1280, 800, 32768, 32768, 640, 400},
        {1280, 800, 0, 0, 0, 0},
        // One past the last pixel: the display clamps, not the decoder.
        {1280, 800, 65535, 65535, 1280, 800},
        {1280, 800, 65534, 1, 1280, 0},
        // Beyond the scale: width times x needs more than 32 bits.
        {1280, 800, 0xFFFFFFFFu, 0x80000000u, 83887360, 26214800},
        {3, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 196611, 131074},
        // Kept within int rather than wrapping around.
        {40000, 1, 0xFFFFFFFFu, 0, INT_MAX, 0},
    };
    for (const Position &c : cases) {
        fBackend->screen()->resize(c.width, c.height);
        // Flag 0x01 is a plain move, so the only effect is the decoded position.
        const Posted posted = run({{kMouse, 0, c.x, c.y, 0x01}});
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0], QString::asprintf("Moved %d,%d left x1 0", c.px, c.py).toStdString())
            << c.width << "x" << c.height << " at " << c.x << "," << c.y;
    }
}

TEST_F(TranslatorTest, TheFirstMatchingFlagChoosesTheEvent)
{
    struct Flags
    {
        qint32 flags;
        const char *type;
        const char *button;
    };
    // The priority these cases imply is 0x10 RightUp, 0x08 RightDown, 0x40 OtherUp, 0x20
    // OtherDown, 0x04 LeftUp, 0x02 LeftDown, then 0x01 Moved. For example, 0x48 gives RightDown
    // and -1 gives RightUp. With no known bit set, as in 0x80, the event is Null.
    const Flags cases[] = {
        {0x00, "Null", "left"},       {0x01, "Moved", "left"},      {0x02, "LeftDown", "left"},
        {0x03, "LeftDown", "left"},   {0x04, "LeftUp", "left"},     {0x06, "LeftUp", "left"},
        {0x08, "RightDown", "right"}, {0x10, "RightUp", "right"},   {0x18, "RightUp", "right"},
        {0x20, "OtherDown", "center"}, {0x40, "OtherUp", "center"}, {0x60, "OtherUp", "center"},
        {0x14, "RightUp", "right"},   {0x24, "OtherDown", "center"}, {0x48, "RightDown", "right"},
        {0x80, "Null", "left"},       {-1, "RightUp", "right"},
    };
    for (const Flags &c : cases) {
        // Ten intervals apart, so no case counts as a repeat click of the one before.
        const Posted posted = run({mouse(10, 20, c.flags, kIntervalMs * 10)});
        ASSERT_EQ(posted.size(), 1u) << c.flags;
        // The first word is the event type, and the button is matched with spaces around it so
        // "left" cannot match inside another word.
        EXPECT_EQ(posted[0].substr(0, posted[0].find(' ')), c.type) << c.flags;
        EXPECT_NE(posted[0].find(std::string(" ") + c.button + " "), std::string::npos) << posted[0];
        EXPECT_NE(posted[0].find(" 10,20 "), std::string::npos) << posted[0];
        // Leave no button down for the next case.
        fInjector->releaseAll();
    }
}

TEST_F(TranslatorTest, MovesWithAButtonDownAreDrags)
{
    // A drag always reports the left button, even when the right one is held. With both held, the
    // right drag is the one posted.
    const Case cases[] = {
        {"left held", {mouse(1, 1, 0x02), mouse(5, 5, 0x01), mouse(6, 6, 0x04), mouse(7, 7, 0x01)},
         {"LeftDown 1,1 left x1 0", "LeftDragged 5,5 left x1 0", "LeftUp 6,6 left x1 0", "Moved 7,7 left x1 0"}},
        {"right held", {mouse(1, 1, 0x08), mouse(5, 5, 0x01), mouse(6, 6, 0x10)},
         {"RightDown 1,1 right x1 0", "RightDragged 5,5 left x1 0", "RightUp 6,6 right x1 0"}},
        {"both held: right wins",
         {mouse(1, 1, 0x02), mouse(1, 1, 0x08), mouse(2, 2, 0x01), mouse(2, 2, 0x10), mouse(2, 2, 0x04)},
         {"LeftDown 1,1 left x1 0", "RightDown 1,1 right x1 0", "RightDragged 2,2 left x1 0",
          "RightUp 2,2 right x1 0", "LeftUp 2,2 left x1 0"}},
    };
    for (const Case &c : cases) {
        // Advancing ten intervals keeps each case's first press from counting on the previous
        // case's.
        fNow += kIntervalMs * 10;
        EXPECT_EQ(run(c.records), c.posted) << c.name;
    }
}

TEST_F(TranslatorTest, ClicksAreCountedByTimePlaceAndButton)
{
    // A press repeats the count only for the same button, at most 500 ms later (inclusive), and
    // within one pixel on each axis of the point where the count began. Any move resets the last
    // button to left, so a later right press starts again at x1.
    const Case cases[] = {
        {"press, release, press", {mouse(100, 100, 0x02), mouse(100, 100, 0x04, 50), mouse(100, 100, 0x02, 50)},
         {"LeftDown 100,100 left x1 0", "LeftUp 100,100 left x1 0", "LeftDown 100,100 left x2 0"}},
        {"a third click", {mouse(100, 100, 0x02), mouse(100, 100, 0x02, 100), mouse(100, 100, 0x02, 100)},
         {"LeftDown 100,100 left x1 0", "LeftDown 100,100 left x2 0", "LeftDown 100,100 left x3 0"}},
        {"two points away", {mouse(100, 100, 0x02), mouse(102, 100, 0x02, 50)},
         {"LeftDown 100,100 left x1 0", "LeftDown 102,100 left x1 0"}},
        {"one point away on both axes", {mouse(100, 100, 0x02), mouse(101, 101, 0x02, 50)},
         {"LeftDown 100,100 left x1 0", "LeftDown 101,101 left x2 0"}},
        {"another button", {mouse(100, 100, 0x02), mouse(100, 100, 0x08, 50)},
         {"LeftDown 100,100 left x1 0", "RightDown 100,100 right x1 0"}},
        {"right twice", {mouse(100, 100, 0x08), mouse(100, 100, 0x10, 20), mouse(100, 100, 0x08, 20)},
         {"RightDown 100,100 right x1 0", "RightUp 100,100 right x1 0", "RightDown 100,100 right x2 0"}},
        {"a move between makes the last button left",
         {mouse(100, 100, 0x08), mouse(100, 100, 0x01, 20), mouse(100, 100, 0x08, 20)},
         {"RightDown 100,100 right x1 0", "RightDragged 100,100 left x1 0", "RightDown 100,100 right x1 0"}},
        {"exactly the interval", {mouse(100, 100, 0x02), mouse(100, 100, 0x02, kIntervalMs)},
         {"LeftDown 100,100 left x1 0", "LeftDown 100,100 left x2 0"}},
        {"past the interval", {mouse(100, 100, 0x02), mouse(100, 100, 0x02, kIntervalMs + 1)},
         {"LeftDown 100,100 left x1 0", "LeftDown 100,100 left x1 0"}},
        {"moves and releases carry the count",
         {mouse(100, 100, 0x02), mouse(100, 100, 0x02, 50), mouse(300, 300, 0x01, 50), mouse(300, 300, 0x04)},
         {"LeftDown 100,100 left x1 0", "LeftDown 100,100 left x2 0", "LeftDragged 300,300 left x2 0",
          "LeftUp 300,300 left x2 0"}},
        {"the count starts where it started, not at the last press",
         {mouse(100, 100, 0x02), mouse(101, 100, 0x02, 50), mouse(102, 100, 0x02, 50)},
         {"LeftDown 100,100 left x1 0", "LeftDown 101,100 left x2 0", "LeftDown 102,100 left x1 0"}},
    };
    for (const Case &c : cases) {
        // Releasing and advancing the clock gives each case a clean start.
        fInjector->releaseAll();
        fNow += kIntervalMs * 10;
        EXPECT_EQ(run(c.records), c.posted) << c.name;
    }
}

TEST_F(TranslatorTest, AFirstPressSoonAfterStartIsASingleClick)
{
    // The tick starts near zero, and no press came before this one.
    fNow = 1;
    // Expected x1 even though tick 1 is within one interval of zero, since no earlier press
    // exists.
    EXPECT_EQ(run({mouse(0, 0, 0x02)}), (Posted{"LeftDown 0,0 left x1 0"}));
}

// Bounds are read for each record: 32768 lands at 720,450 on 1440x900, then at 400,300 after the
// resize.
TEST_F(TranslatorTest, TheDisplayIsMeasuredForEveryRecord)
{
    EXPECT_EQ(run({{kMouse, 0, 32768, 32768, 0x01}}), (Posted{"Moved 720,450 left x1 0"}));
    fBackend->screen()->resize(800, 600);
    EXPECT_EQ(run({{kMouse, 0, 32768, 32768, 0x01}}), (Posted{"Moved 400,300 left x1 0"}));
}

// --------------------------------------------------------------- keyboard

TEST_F(TranslatorTest, KeyRecordsPostKeysWithTheModifierState)
{
    // A modifier's down record sets its flag (Control 0x100000, Alt 0x80000, Windows keys 0x40000,
    // Shift 0x20000), and flags add up: 0x100000 + 0x80000 + 0x20000 = 0x1a0000. Releasing either
    // side clears the flag, so a right Shift release after a left press posts 0. Caps Lock toggles
    // 0x10000 on each press. Codes with no key post nothing.
    const Case cases[] = {
        {"A down and up", {{kKey, 65, 0, 0, 0}, {kKey, 65, 0, 0, kKeyUp}}, {"key 0 down 0", "key 0 up 0"}},
        {"type 13 alike", {{kKeyAlt, 65, 0, 0, 0}, {kKeyAlt, 65, 0, 0, kKeyUp}}, {"key 0 down 0", "key 0 up 0"}},
        {"left Control then C is Command C",
         {{kKey, 162, 0, 0, 0}, {kKey, 67, 0, 0, 0}, {kKey, 67, 0, 0, kKeyUp}, {kKey, 162, 0, 0, kKeyUp}},
         {"key 55 down 0x100000", "key 8 down 0x100000", "key 8 up 0x100000", "key 55 up 0"}},
        {"Control", {{kKey, 17, 0, 0, 0}, {kKey, 17, 0, 0, kKeyUp}}, {"key 55 down 0x100000", "key 55 up 0"}},
        {"right Control", {{kKey, 163, 0, 0, 0}}, {"key 54 down 0x100000"}},
        {"Shift", {{kKey, 16, 0, 0, 0}, {kKey, 65, 0, 0, 0}}, {"key 56 down 0x20000", "key 0 down 0x20000"}},
        {"left and right Shift", {{kKey, 160, 0, 0, 0}, {kKey, 161, 0, 0, kKeyUp}},
         {"key 56 down 0x20000", "key 60 up 0"}},
        {"Alt", {{kKey, 18, 0, 0, 0}, {kKey, 164, 0, 0, kKeyUp}, {kKey, 165, 0, 0, 0}},
         {"key 58 down 0x80000", "key 58 up 0", "key 61 down 0x80000"}},
        {"Windows keys are Control", {{kKey, 91, 0, 0, 0}, {kKey, 92, 0, 0, 0}, {kKey, 91, 0, 0, kKeyUp}},
         {"key 59 down 0x40000", "key 62 down 0x40000", "key 59 up 0"}},
        {"the menu key acts as right Command", {{kKey, 93, 0, 0, 0}, {kKey, 65, 0, 0, 0}},
         {"key 54 down 0x100000", "key 0 down 0x100000"}},
        {"modifiers add up", {{kKey, 16, 0, 0, 0}, {kKey, 17, 0, 0, 0}, {kKey, 18, 0, 0, 0}, {kKey, 91, 0, 0, 0}},
         {"key 56 down 0x20000", "key 55 down 0x120000", "key 58 down 0x1a0000", "key 59 down 0x1e0000"}},
        {"Caps Lock on and off; releases change nothing",
         {{kKey, 20, 0, 0, 0}, {kKey, 20, 0, 0, kKeyUp}, {kKey, 65, 0, 0, 0}, {kKey, 20, 0, 0, 0},
          {kKey, 20, 0, 0, kKeyUp}, {kKey, 65, 0, 0, 0}},
         {"key 57 down 0x10000", "key 57 up 0x10000", "key 0 down 0x10000", "key 57 down 0", "key 57 up 0",
          "key 0 down 0"}},
        {"Insert posts nothing", {{kKey, 45, 0, 0, 0}, {kKey, 45, 0, 0, kKeyUp}}, {}},
        {"codes without a key post nothing",
         {{kKey, -1, 0, 0, 0}, {kKey, 8676, 0, 0, 0}, {kKey, -5, 0, 0, 0}, {kKey, 256, 0, 0, 0},
          {kKey, INT_MIN, 0, 0, 0}, {kKey, INT_MAX, 0, 0, kKeyUp}, {kKey, 19, 0, 0, 0}, {kKey, 0, 0, 0, 0},
          {kKey, 0x10041, 0, 0, 0}},
         {}},
        {"code 10 goes to the platform, which has no key for it", {{kKey, 10, 0, 0, 0}}, {"key 8676 down 0"}},
        {"a modifier never released stays in later events",
         {{kKey, 16, 0, 0, 0}, {kMouse, 0, 0, 0, 0x01}, {kKey, 65, 0, 0, 0}},
         {"key 56 down 0x20000", "Moved 0,0 left x1 0x20000", "key 0 down 0x20000"}},
    };
    for (const Case &c : cases) {
        // A fresh translator per case keeps modifier and Caps Lock state from carrying over, while
        // the recorded inputs still go through the shared injector.
        InputTranslator fresh(*fInjector, [this] { return fNow; });
        fBackend->clearInputs();
        for (const Record &r : c.records)
            fresh.processInput(r.type, r.a, r.x, r.y, r.flags);
        Posted posted;
        for (const InputRecord &input : fBackend->inputs())
            posted.push_back(describe(input));
        EXPECT_EQ(posted, c.posted) << c.name;
        fInjector->releaseAll();
    }
}

TEST_F(TranslatorTest, UnicodeRecordsTypeTheirCodeUnit)
{
    // Each non-release unicode record posts a down and an up for its low 16 bits, with no modifier
    // flags. A release posts nothing.
    const Case cases[] = {
        {"e acute", {{kKeyAlt, 0x00E9, 0, 0, kUnicode}}, {"text 00e9 down", "text 00e9 up"}},
        {"a release types nothing", {{kKeyAlt, 0x00E9, 0, 0, kUnicode | kKeyUp}}, {}},
        {"type 2 alike", {{kKey, 0x0416, 0, 0, kUnicode}}, {"text 0416 down", "text 0416 up"}},
        {"only the low 16 bits", {{kKey, static_cast<qint32>(0xFFFF00E9u), 0, 0, kUnicode}},
         {"text 00e9 down", "text 00e9 up"}},
        {"a surrogate pair is two units",
         {{kKey, 0xD83D, 0, 0, kUnicode}, {kKey, 0xDE00, 0, 0, kUnicode}},
         {"text d83d down", "text d83d up", "text de00 down", "text de00 up"}},
        {"no modifier state on text", {{kKey, 16, 0, 0, 0}, {kKey, 'x', 0, 0, kUnicode}},
         {"key 56 down 0x20000", "text 0078 down", "text 0078 up"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.records), c.posted) << c.name;
        fInjector->releaseAll();
    }
}

TEST_F(TranslatorTest, EveryCodeFromTheByteRangePostsItsListedKey)
{
    // Handler codes override table entries. An expected key of -1 means the code must post
    // nothing.
    std::map<int, int> expected = kolvo::test::expectedTableCodes();
    for (const auto &[code, key] : kolvo::test::expectedHandlerCodes())
        expected[code] = key;
    // Covers one code past each end of the byte range.
    for (int code = -1; code <= 256; ++code) {
        InputTranslator fresh(*fInjector, [this] { return fNow; });
        fBackend->clearInputs();
        fresh.processInput(kKey, code, 0, 0, 0);
        fresh.processInput(kKey, code, 0, 0, kKeyUp);
        const std::vector<InputRecord> posted = fBackend->inputs();
        const auto it = expected.find(code);
        if (it == expected.end() || it->second == -1) {
            // gtest builds the failure message only when the expectation fails, so front() is only
            // called on a non-empty list.
            EXPECT_TRUE(posted.empty()) << "Windows code " << code << " posted " << describe(posted.front());
            continue;
        }
        ASSERT_EQ(posted.size(), 2u) << "Windows code " << code;
        for (const InputRecord &input : posted) {
            EXPECT_EQ(input.kind, InputRecord::Kind::Key) << code;
            EXPECT_EQ(input.keyCode, it->second) << "Windows code " << code;
        }
        EXPECT_TRUE(posted[0].down);
        EXPECT_FALSE(posted[1].down);
        fInjector->releaseAll();
    }
}

// ------------------------------------------------------------ wheel, types

TEST_F(TranslatorTest, WheelNotchesBecomeWholeClicksAndPartsAddUp)
{
    struct WheelCase
    {
        std::vector<qint32> amounts; // one record each, on a fresh translator
        std::vector<int> notches;    // posted per record
    };
    // Every 120 units is one notch, and the remainder carries to the next record. 90 four times
    // gives 0, 1, 1, 1 (remainders 90, 60, 30, 0). INT_MAX gives 17895697 with 7 left over, the
    // second INT_MAX brings 14 left over, and 106 more makes a notch. Division truncates toward
    // zero, so INT_MIN leaves -8. Every record posts, even one with 0 notches.
    const WheelCase cases[] = {
        {{120}, {1}},
        {{-120}, {-1}},
        {{240, -360}, {2, -3}},
        {{60, 60}, {0, 1}},
        {{-60, -60}, {0, -1}},
        {{90, 90, 90, 90}, {0, 1, 1, 1}},
        {{119, 1, 119}, {0, 1, 0}},
        {{60, -120, -60}, {0, 0, -1}}, // a turn back spends what was left first
        {{23}, {0}},
        {{0}, {0}},
        // Whatever a peer sends adds up without overflow.
        {{INT_MAX, INT_MAX, 106}, {17895697, 17895697, 1}},
        {{INT_MIN, INT_MIN, -104}, {-17895697, -17895697, -1}},
    };
    for (const WheelCase &c : cases) {
        // A fresh translator so no remainder carries in from the previous case.
        InputTranslator translator(*fInjector, [this] { return fNow; });
        fBackend->clearInputs();
        for (qint32 amount : c.amounts)
            translator.processInput(kWheel, 0, 0, 0, amount);
        Posted expected;
        for (int n : c.notches)
            expected.push_back("wheel " + std::to_string(n));
        Posted posted;
        for (const InputRecord &input : fBackend->inputs())
            posted.push_back(describe(input));
        EXPECT_EQ(posted, expected) << ::testing::PrintToString(c.amounts);
    }
}

TEST_F(TranslatorTest, OnlyMouseRecordsWakeTheCapture)
{
    struct TypeCase
    {
        qint32 type;
        bool mouse;
        bool posts;
    };
    const TypeCase cases[] = {
        {1, true, true}, {2, false, true}, {13, false, true}, {6, false, true}, {0, false, false},
        {3, false, false}, {4, false, false}, {5, false, false}, {7, false, false}, {12, false, false},
        {14, false, false}, {15, false, false}, {16, false, false}, {-1, false, false}, {INT_MIN, false, false},
    };
    for (const TypeCase &c : cases) {
        fBackend->clearInputs();
        // Each type is sent with key code 65, position 100,100 and flags 0x01. Key types post a
        // key, wheel posts 0 notches, and unknown types post nothing.
        EXPECT_EQ(fTranslator.processInput(c.type, 65, 100, 100, 0x01), c.mouse) << c.type;
        EXPECT_EQ(!fBackend->inputs().empty(), c.posts) << c.type;
        fInjector->releaseAll();
    }
}

} // namespace

namespace {

TEST(InputInjectionSetUp, RecordsGoToTheRuntimeFolder)
{
    kolvo::test::IsolatedEnv env;
    env.applyToThisProcess();
    ScopedBackend scope(std::make_shared<FakeBackend>());
    // Preparing injection under the fake back end puts the record folder and the local endpoint
    // directory in the same kolvo-host subfolder of the runtime directory.
    EXPECT_TRUE(kolvo::screen::prepareInputInjection());
    EXPECT_EQ(inputRecordFolder(), (env.runtimeDir() + QStringLiteral("/kolvo-host")).toStdString());
    EXPECT_EQ(TLocalEndpoint::directory(), env.runtimeDir() + QStringLiteral("/kolvo-host"));
    // Resets the folder to empty so it no longer points into this test's isolated environment.
    setInputRecordFolder({});
}

} // namespace
