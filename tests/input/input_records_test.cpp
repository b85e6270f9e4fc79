// The test Viewer's input records byte for byte: 20 bytes each, every field
// little-endian, in the order type, a, x, y, flags.

#include "input_records.h"

#include <gtest/gtest.h>

using namespace kolvo::viewer::input;

namespace {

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
        EXPECT_EQ(c.bytes.toHex(), hex(c.hex).toHex()) << c.name;
        EXPECT_EQ(c.bytes.size() % RecordSize, 0) << c.name;
    }
    EXPECT_TRUE(text(QString()).isEmpty());
}

} // namespace
