// Random records of every type and field through the translator: nothing
// crashes or overflows (this runs under the sanitizers), and once the
// injector lets go, nothing stays held on a real display.

#include <gtest/gtest.h>

// Qt headers before Xlib's: it defines Bool.
#include "platform/fake_backend.h"
#include "platform/platform_backend.h"
#include "platform/x11_backend.h"
#include "screen/input_translator.h"

#include "x11_client.h"
#include "xvfb_server.h"

#include <climits>
#include <map>
#include <random>
#include <vector>

using namespace kolvo::platform;
using kolvo::screen::InputTranslator;

namespace {

// One input record's five fields, in the order processInput takes them; x and y are unsigned like
// the record's position fields.
struct RandomRecord
{
    qint32 type;
    qint32 a;
    quint32 x;
    quint32 y;
    qint32 flags;
};

// Records that mostly take the handled paths, with every field also drawn
// from its whole range and its edges.
class RecordSource
{
public:
    // Seeded, so a run replays the same record sequence and any failure can be reproduced.
    explicit RecordSource(unsigned seed) : fRandom(seed) {}

    // A copy would carry the generator state and replay the same records as the original.
    RecordSource(const RecordSource &) = delete;
    RecordSource &operator=(const RecordSource &) = delete;

    // Each field is drawn on its own, so any combination of type and field values can turn up,
    // including ones no real Viewer would send.
    RandomRecord next()
    {
        // Types 1, 2 and 13 appear twice and 6 once, so most records take a handled path. 0, 3,
        // 15, 16 and the int limits are there to be rejected.
        static const qint32 types[] = {1, 2, 6, 13, 1, 2, 13, 0, 3, 15, 16, -1, INT_MIN, INT_MAX};
        // Shared edge values: zero, plus and minus one, the int limits, both sides of the 16-bit
        // boundary, 256 just past the byte range, 8676, and the first high and low surrogates.
        static const qint32 edges[] = {0, 1, -1, INT_MIN, INT_MAX, 0xFFFF, 0x10000, 8676, 256, 0xD800, 0xDC00};
        RandomRecord r;
        r.type = types[pick(std::size(types))];
        // The small range 0..299 covers every key code of the byte range and a little past it.
        r.a = choose(edges, [&] { return static_cast<qint32>(pick(300)); }, [&] { return word(); });
        // The small range 0..65535 spans the record's position scale. Edge values are cast to
        // unsigned, so -1 becomes 0xFFFFFFFF and INT_MIN becomes 0x80000000.
        r.x = static_cast<quint32>(choose(edges, [&] { return static_cast<qint32>(pick(65536)); }, [&] { return word(); }));
        r.y = static_cast<quint32>(choose(edges, [&] { return static_cast<qint32>(pick(65536)); }, [&] { return word(); }));
        // Below 0x80, the small range hits every combination of the seven mouse flag bits. For
        // wheel records this field is the amount instead.
        r.flags = choose(edges, [&] { return static_cast<qint32>(pick(0x80)); }, [&] { return word(); });
        return r;
    }

private:
    // Uniform over 0..n-1. Every caller passes a positive n.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(fRandom); }
    // A full 32-bit draw reinterpreted as signed, so every bit pattern can occur.
    qint32 word() { return static_cast<qint32>(fRandom()); }

    // One draw in four is an edge, one in four any 32-bit word, and two in four the caller's small
    // in-range value.
    template <std::size_t N, typename Small, typename Any>
    qint32 choose(const qint32 (&edges)[N], Small small, Any any)
    {
        switch (pick(4)) {
        case 0: return edges[pick(N)];
        case 1: return any();
        default: return small();
        }
    }

    std::mt19937 fRandom;
};

// Fewer records on X11, since each one becomes real traffic to the server.
constexpr int kRecords = 20000;
constexpr int kRecordsOnX11 = 3000;

// The clock steps by 0 to 6 ms per record, so repeated presses sometimes count as multi-clicks and
// sometimes don't.
TEST(HostileRecords, AnyFieldsOnTheFakeBackEnd)
{
    auto backend = std::make_shared<FakeBackend>(1440, 900);
    ScopedBackend scope(backend);
    auto injector = backend->createInputInjector();
    qint64 now = 0;
    InputTranslator translator(*injector, [&] { return now; });
    RecordSource source(1234);
    for (int i = 0; i < kRecords; ++i) {
        const RandomRecord r = source.next();
        now += i % 7;
        // The translator reports true for mouse records only, whatever the other fields hold.
        const bool mouse = translator.processInput(r.type, r.a, r.x, r.y, r.flags);
        EXPECT_EQ(mouse, r.type == 1);
        // The display changes size mid-run: i = 0 gives 1x1, 5000 gives 2001x1001, 10000 gives
        // 1001x1, and 15000 gives 1x1001.
        if (i % 5000 == 0)
            backend->screen()->resize(1 + i % 3000, 1 + i % 2000);
    }
    std::map<InputRecord::Kind, int> kinds;
    for (const InputRecord &input : backend->inputs()) {
        ++kinds[input.kind];
        // Even with x and y near 2^32, posted positions stay non-negative and every click has a
        // count of at least one.
        if (input.kind == InputRecord::Kind::Mouse) {
            EXPECT_GE(input.pos.x(), 0);
            EXPECT_GE(input.pos.y(), 0);
            EXPECT_GE(input.clickCount, 1);
        }
    }
    // Every path was taken, many times.
    for (InputRecord::Kind kind :
         {InputRecord::Kind::Mouse, InputRecord::Kind::Key, InputRecord::Kind::Text, InputRecord::Kind::Wheel})
        EXPECT_GT(kinds[kind], 500) << static_cast<int>(kind);
}

TEST(HostileRecords, NothingStaysHeldOnARealDisplay)
{
    kolvo::test::XvfbServer server;
    ASSERT_TRUE(server.start(1280, 800)) << "Xvfb did not start";
    kolvo::test::X11Client client(server.displayName());
    ASSERT_NE(client.display(), nullptr);
    Display *display = client.display();
    // Snapshots the keysyms of every keycode in the server's range. Comparing snapshots shows
    // whether a keycode the injector borrowed got its keysym back.
    auto keymap = [&] {
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        // Fetches maxCode - minCode + 1 keycodes with perCode keysyms each, which is the size of
        // the copy made below.
        KeySym *map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        std::vector<KeySym> out(map, map + (maxCode - minCode + 1) * perCode);
        XFree(map);
        return out;
    };
    const std::vector<KeySym> keymapBefore = keymap();

    X11Options options;
    options.displayName = server.displayName();
    auto backend = std::make_shared<X11Backend>(options);
    ScopedBackend scope(backend);
    auto injector = backend->createInputInjector();
    // No clock is passed here, unlike on the fake back end.
    InputTranslator translator(*injector);
    RecordSource source(99);
    for (int i = 0; i < kRecordsOnX11; ++i) {
        const RandomRecord r = source.next();
        translator.processInput(r.type, r.a, r.x, r.y, r.flags);
    }
    // The checks below only hold after this call; before it, random down records may still be
    // holding keys or buttons.
    injector->releaseAll();

    // Makes sure the server has handled every injected event before it is queried.
    XSync(display, False);
    // 32 bytes give 256 bits, one per keycode: keycode c is bit c % 8 of byte c / 8.
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (int code = 0; code < 256; ++code)
        EXPECT_FALSE(keys[code / 8] & (1 << (code % 8))) << "keycode " << code << " is still down";
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // Any of the five button bits still set means a press was never released.
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), 0u);
    EXPECT_EQ(keymap(), keymapBefore) << "a lent keycode kept its keysym";
}

} // namespace
