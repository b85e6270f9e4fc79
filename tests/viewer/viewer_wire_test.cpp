// The test Viewer's encoders against the byte forms they must produce.

#include "viewer_wire.h"

#include <gtest/gtest.h>

using namespace kolvo::viewer::wire;

namespace {
QByteArray hex(const char *h) { return QByteArray::fromHex(h); }
} // namespace

TEST(ViewerWire, OpeningWordsAreBigEndian)
{
    struct Case
    {
        quint32 first;
        qint32 second;
        qint32 kind;
        const char *bytes;
    };
    // Each word is big-endian. In the third case, 1234567 is 0x0012D687, 70511 is 0x0001136F and
    // log-off is 21 (0x15).
    const Case cases[] = {
        {6, 0, KindLogon, "000000060000000000000003"},
        {0x80000000u, -1, KindCheckIp, "80000000ffffffff00000016"},
        {1234567, 70511, KindLogOff, "0012d6870001136f00000015"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(openingWords(c.first, c.second, c.kind), hex(c.bytes)) << c.bytes;
    EXPECT_EQ(sessionLine(QStringLiteral("ab")), QByteArray("ab\r\n"));
    EXPECT_EQ(int32LE(70511), hex("6f130100"));
    // Two's complement: -2 is FE followed by seven FF bytes.
    EXPECT_EQ(int64LE(-2), hex("feffffffffffffff"));
    EXPECT_EQ(readInt64LE(int64LE(0x0102030405060708LL)), 0x0102030405060708LL);
}

TEST(ViewerWire, StringListForm)
{
    EXPECT_TRUE(stringList({}).isEmpty());
    const QByteArray two = stringList({QStringLiteral("a"), QString()});
    // BOM FF FE, then "a" CR LF and an empty string's CR LF, each unit low byte first.
    EXPECT_EQ(two, hex("fffe61000d000a000d000a00"));
    EXPECT_EQ(parseStringList(two), (QStringList{QStringLiteral("a"), QString()}));
    const QStringList list{QStringLiteral("x y"), QStringLiteral("\u00e9\u4e2d"), QStringLiteral("5")};
    // Covers a blank inside a string and characters above Latin-1.
    EXPECT_EQ(parseStringList(stringList(list)), list);
}

TEST(ViewerWire, EncryptedBlobForm)
{
    const QByteArray key = randomBytes(32);
    struct Case
    {
        int plain;
        int blob;
    };
    // Blob size is 20 plus the padded cipher: 1 byte pads to 16 (36), 16 adds a full padding block
    // to 32 (52), 26 pads to 32 (52), and 0 stays at 20 and does not decrypt.
    for (const Case c : {Case{1, 36}, Case{16, 52}, Case{26, 52}, Case{0, 20}}) {
        QByteArray blob;
        ASSERT_TRUE(encryptBlob(key, QByteArray(c.plain, 'p'), blob));
        EXPECT_EQ(blob.size(), c.blob) << c.plain;
        EXPECT_EQ(blob.left(4), int32LE(70511));
        QByteArray plain;
        EXPECT_EQ(decryptBlob(key, blob, plain), c.plain > 0) << c.plain;
        if (c.plain > 0) {
            EXPECT_EQ(plain, QByteArray(c.plain, 'p'));
        }
    }
    QByteArray a, b;
    ASSERT_TRUE(encryptBlob(key, utf16le(ChannelProofPhrase), a));
    ASSERT_TRUE(encryptBlob(key, utf16le(ChannelProofPhrase), b));
    // The fresh IV per call makes equal plain texts seal differently.
    EXPECT_NE(a, b);
    // A 31-byte key is refused.
    EXPECT_FALSE(encryptBlob(QByteArray(31, 'k'), "x", a));
}

TEST(ViewerWire, ZlibStreamAndBound)
{
    const QByteArray zeros(100000, '\0');
    QByteArray packed, back;
    ASSERT_TRUE(zlibCompress(zeros, packed));
    // 78 9C is the zlib header at the default level.
    EXPECT_EQ(packed.left(2), hex("789c"));
    // Qt's reader takes the same stream behind its four-byte length.
    EXPECT_EQ(qUncompress(QByteArray(4, '\0') + packed), zeros);
    EXPECT_TRUE(zlibDecompress(packed, back, zeros.size()));
    EXPECT_EQ(back, zeros);
    // A cap one byte below the real size makes the decode fail.
    EXPECT_FALSE(zlibDecompress(packed, back, zeros.size() - 1));
    EXPECT_FALSE(zlibDecompress(QByteArray("not zlib"), back, 1000));
}

TEST(ViewerWire, MessageText)
{
    Message m;
    m.code = 3;
    m.stringParam = QStringLiteral("pw <&>");
    m.intParam = -1;
    m.int32Param = 1;
    m.data = QByteArray("abc");
    const QByteArray xml = m.toXml();
    SCOPED_TRACE(xml.toStdString());
    // The text in stringParam must come through the writer's escaping and back unchanged.
    EXPECT_TRUE(xml.startsWith("<?xml version='1.0'?>\n<kolvo_message version=\"70511\">"));
    EXPECT_TRUE(xml.contains("<data>YWJj</data>"));
    const Message back = Message::fromXml(xml);
    EXPECT_EQ(back.code, 3);
    EXPECT_EQ(back.stringParam, m.stringParam);
    EXPECT_EQ(back.intParam, -1);
    EXPECT_EQ(back.data, QByteArray("abc"));
    // Children are read in any order under any root name.
    const Message other = Message::fromXml("<other><data>YWJj</data><code>8</code></other>");
    EXPECT_EQ(other.code, 8);
    EXPECT_EQ(other.data, QByteArray("abc"));
    // The root is never closed, so the parse error yields the empty message.
    EXPECT_EQ(Message::fromXml("<broken><code>8</code>").code, 0);
    EXPECT_EQ(versionOfRecord(versionRecord(70179)), 70179);
}

TEST(ViewerWire, CommandBlock)
{
    QStringList list;
    QByteArray data;
    const QByteArray block = commandBlock({QStringLiteral("a"), QStringLiteral("1")}, "tail");
    EXPECT_EQ(readInt32LE(block), 14);
    ASSERT_TRUE(parseCommandBlock(block, list, data));
    EXPECT_EQ(list, (QStringList{QStringLiteral("a"), QStringLiteral("1")}));
    EXPECT_EQ(data, QByteArray("tail"));
    EXPECT_FALSE(parseCommandBlock(int32LE(0), list, data));
    // A declared length of 9 exceeds the 5 bytes that follow.
    EXPECT_FALSE(parseCommandBlock(int32LE(9) + "short", list, data));
}
