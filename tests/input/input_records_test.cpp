// The test Viewer's input records byte for byte: 20 bytes each, every field
// little-endian, in the order type, a, x, y, flags.

#include "input_records.h"

#include <gtest/gtest.h>

using namespace kolvo::viewer::input;

namespace {

// Turns the cases' concatenated hex text into the bytes to compare against.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

TEST(ViewerInputRecords, ExactLayouts)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        const char *hex;
    };
    // In "fields in order", each field's bytes come out reversed, which shows the little-endian
    // layout. A click is a down record (flags 0x02, right 0x08, middle 0x20) followed by an up
    // record (0x04, 0x10, 0x40). A key press is flags 0 then 2. Text gives one flags-4 record per
    // UTF-16 unit, so U+1F600 becomes D83D and DE00. A wheel amount of -120 is stored as two's
    // complement 88ffffff.
    const Case cases[] = {
        {"fields in order", record(0x01020304, 0x05060708, 0x090A0B0Cu, 0x0D0E0F10u, 0x11121314),
         "04030201" "08070605" "0c0b0a09" "100f0e0d" "14131211"},
        {"move", move(32768, 65535), "01000000" "00000000" "00800000" "ffff0000" "01000000"},
        {"x and y unsigned", move(0xFFFFFFFFu, 0x80000000u), "01000000" "00000000" "ffffffff" "00000080" "01000000"},
        {"left click", click(1, 2),
         "01000000" "00000000" "01000000" "02000000" "02000000"
         "01000000" "00000000" "01000000" "02000000" "04000000"},
        {"right click", click(3, 4, Button::Right),
         "01000000" "00000000" "03000000" "04000000" "08000000"
         "01000000" "00000000" "03000000" "04000000" "10000000"},
        {"middle down", buttonDown(0, 0, Button::Middle), "01000000" "00000000" "00000000" "00000000" "20000000"},
        {"middle up", buttonUp(0, 0, Button::Middle), "01000000" "00000000" "00000000" "00000000" "40000000"},
        {"key A", key(65),
         "02000000" "41000000" "00000000" "00000000" "00000000"
         "02000000" "41000000" "00000000" "00000000" "02000000"},
        {"Control down", keyDown(17), "02000000" "11000000" "00000000" "00000000" "00000000"},
        {"Control up", keyUp(17), "02000000" "11000000" "00000000" "00000000" "02000000"},
        {"text, one record per code unit", text(QStringLiteral("h\u00E9\u0416")),
         "02000000" "68000000" "00000000" "00000000" "04000000"
         "02000000" "e9000000" "00000000" "00000000" "04000000"
         "02000000" "16040000" "00000000" "00000000" "04000000"},
        {"text outside the BMP as its surrogates", text(QString::fromUtf8("\xF0\x9F\x98\x80")),
         "02000000" "3dd80000" "00000000" "00000000" "04000000"
         "02000000" "00de0000" "00000000" "00000000" "04000000"},
        {"wheel away", wheel(120), "06000000" "00000000" "00000000" "00000000" "78000000"},
        {"wheel toward", wheel(-120), "06000000" "00000000" "00000000" "00000000" "88ffffff"},
    };
    for (const Case &c : cases) {
        // Compared as hex text, so a failure prints readable bytes.
        EXPECT_EQ(c.bytes.toHex(), hex(c.hex).toHex()) << c.name;
        // Every output must be a whole number of records.
        EXPECT_EQ(c.bytes.size() % RecordSize, 0) << c.name;
    }
    // Empty text produces no records at all.
    EXPECT_TRUE(text(QString()).isEmpty());
}

TEST(ViewerInputRecords, CommandLineActions)
{
    // Pixel coordinates in the words are scaled against this 1280x800 screen.
    const QSize screen(1280, 800);
    struct Case
    {
        const char *word;
        bool ok;
        QByteArray bytes;
    };
    // The expected units match p * 65536 / extent, rounded. 640 of 1280 gives 32768, 799 of 800
    // gives 65454.08, so 65454, and 1279 of 1280 gives 65484.8, so 65485. A 40-digit hex word
    // passes through as one raw record, while 38 digits (19 bytes) is refused. A failing word
    // leaves the output empty.
    const Case cases[] = {
        {"move:640,400", true, move(32768, 32768)},
        {"move:0,799", true, move(0, 65454)},
        {"click:1279,0", true, click(65485, 0)},
        {"click:10,20,right", true, click(512, 1638, Button::Right)},
        {"down:640,400,middle", true, buttonDown(32768, 32768, Button::Middle)},
        {"up:640,400", true, buttonUp(32768, 32768)},
        {"key:65", true, key(65)},
        {"keydown:16", true, keyDown(16)},
        {"keyup:16", true, keyUp(16)},
        {"wheel:-120", true, wheel(-120)},
        {"text:h\u00E9", true, text(QStringLiteral("h\u00E9"))},
        {"0200000041000000000000000000000000000000", true, key(65).left(RecordSize)},
        {"02000000410000000000000000000000000000", false, {}},
        {"click:10,20,side", false, {}},
        {"move:10", false, {}},
        {"key:A", false, {}},
        {"jump:1,2", false, {}},
    };
    for (const Case &c : cases) {
        QByteArray out;
        EXPECT_EQ(appendAction(QString::fromUtf8(c.word), screen, out), c.ok) << c.word;
        EXPECT_EQ(out.toHex(), c.bytes.toHex()) << c.word;
    }
    // Out-of-range pixels clamp: 5000 of 1280 gives 65535, and -3 gives 0.
    EXPECT_EQ(position(640, 1280), 32768u);
    EXPECT_EQ(position(5000, 1280), 65535u);
    EXPECT_EQ(position(-3, 1280), 0u);
}

} // namespace
