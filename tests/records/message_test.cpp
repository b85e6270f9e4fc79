/*
 * Checks the XML text form of TMyMessage: the exact bytes a default message writes, round trips of
 * every field with the 64-bit integer extremes and binary data, and how received texts are read.
 * Reading goes by element name, so element order and the root's name do not matter, missing
 * elements fall back to their defaults, and values left in the target before the read are cleared.
 */
#include "common/my_message.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Pins the whole text byte for byte: the single-quoted declaration, the version attribute on the
// root, the one-space indent and the field order. Any change to the layout breaks this test.
TEST(MessageRecord, DefaultMessageHasExactTextForm)
{
    TMyMessage msg;
    QByteArray out;
    ASSERT_TRUE(msg.serialize(out));
    const QByteArray expected =
        "<?xml version='1.0'?>\n"
        "<kolvo_message version=\"70511\">\n"
        " <code>0</code>\n"
        " <string_param></string_param>\n"
        " <string_param_2></string_param_2>\n"
        " <string_param_3></string_param_3>\n"
        " <int_param>0</int_param>\n"
        " <int_32_param>0</int_32_param>\n"
        " <data></data>\n"
        "</kolvo_message>\n";
    EXPECT_EQ(out, expected);
}

TEST(MessageRecord, FieldsRoundTripWithExactEncodings)
{
    struct Case {
        qint64 intParam;
        const char *intText;
    };
    // Only int_param differs between cases. With -1 and both 64-bit extremes, the integer must be
    // written as full signed decimal text.
    const Case cases[] = {
        {-1, "<int_param>-1</int_param>"},
        {std::numeric_limits<qint64>::max(), "<int_param>9223372036854775807</int_param>"},
        {std::numeric_limits<qint64>::min(), "<int_param>-9223372036854775808</int_param>"},
    };
    for (const Case &c : cases) {
        TMyMessage msg;
        msg.code = 20;
        // Markup characters, quotes and a non-ASCII letter together show that escaping and UTF-8
        // encoding both reverse exactly.
        msg.string_param = QStringLiteral("a<b & \"c\" \u00e9");
        msg.string_param_3 = QStringLiteral("third");
        msg.int_param = c.intParam;
        msg.int_32_param = -7;
        // Base64 of the three bytes 0x01 0x02 0xFF is "AQL/", which the check below expects inside
        // the data element.
        msg.data = QByteArray("\x01\x02\xff", 3);
        QByteArray out;
        ASSERT_TRUE(msg.serialize(out));
        EXPECT_TRUE(out.contains(c.intText)) << out.constData();
        EXPECT_TRUE(out.contains("<data>AQL/</data>")) << out.constData();

        TMyMessage back;
        ASSERT_TRUE(back.unSerialize(out));
        EXPECT_EQ(back.code, 20);
        EXPECT_EQ(back.string_param, msg.string_param);
        // string_param_2 was never set, so it must come back as a null QString.
        EXPECT_EQ(back.string_param_2, QString());
        EXPECT_EQ(back.string_param_3, QStringLiteral("third"));
        EXPECT_EQ(back.int_param, c.intParam);
        EXPECT_EQ(back.int_32_param, -7);
        EXPECT_EQ(back.data, msg.data);
    }
}

TEST(MessageRecord, ReceivedTextsReadByElementNotByOrderOrRoot)
{
    struct Case {
        const char *text;
        qint32 code;
        const char *stringParam;
        qint64 intParam;
        qint32 int32Param;
    };
    const Case cases[] = {
        // Another order and another root name.
        {"<other version='1'><int_32_param>5</int_32_param><string_param>x</string_param>"
         "<int_param>9</int_param><code>4</code></other>",
         4, "x", 9, 5},
        // Only the code: every other field at its default.
        {"<kolvo_message><code>11</code></kolvo_message>", 11, "", 0, 0},
        // An int_32_param beyond the 32-bit range reads as 0.
        {"<kolvo_message><code>1</code><int_32_param>2147483648</int_32_param></kolvo_message>",
         1, "", 0, 0},
        // Not XML at all: the empty message.
        {"\x00\x01garbage", 0, "", 0, 0},
    };
    for (const Case &c : cases) {
        TMyMessage msg;
        // These stale values must be gone after the read. That shows unSerialize resets fields the
        // text lacks instead of keeping them.
        msg.string_param_2 = QStringLiteral("stale");
        msg.data = "stale";
        // unSerialize returns true even for the non-XML case. An unparsable text yields the empty
        // message rather than a failure.
        ASSERT_TRUE(msg.unSerialize(QByteArray(c.text)));
        EXPECT_EQ(msg.code, c.code) << c.text;
        EXPECT_EQ(msg.string_param, QString::fromUtf8(c.stringParam)) << c.text;
        EXPECT_EQ(msg.int_param, c.intParam) << c.text;
        EXPECT_EQ(msg.int_32_param, c.int32Param) << c.text;
        EXPECT_TRUE(msg.string_param_2.isEmpty()) << c.text;
        EXPECT_TRUE(msg.data.isEmpty()) << c.text;
    }
}

} // namespace
