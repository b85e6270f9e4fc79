/*
 * Checks the screen settings record's XML text form, byte for byte and by round trip, and how it
 * reads odd or missing values, then the two FIFO queues of the message manager. The record tests
 * go through serialize and unSerialize only. The queue tests check order, the clear, and the cap
 * on queue size.
 */
#include "common/my_message.h"
#include "screen/msg_manager.h"
#include "screen/xml_rsp_config_msg.h"

#include <gtest/gtest.h>

namespace {

TEST(RspConfigRecord, NewRecordHasExactTextForm)
{
    TXmlRspConfigMsg rec;
    QByteArray out;
    ASSERT_TRUE(rec.serialize(out));
    // The version attribute, the element order and the one-space indent must all match exactly,
    // with every field at its zero or false default.
    const QByteArray expected =
        "<?xml version='1.0'?>\n"
        "<rsp_config_msg version=\"70511\">\n"
        " <pixel_format>0</pixel_format>\n"
        " <cpu_usage>0</cpu_usage>\n"
        " <fps>0</fps>\n"
        " <flags>0</flags>\n"
        " <use_caching>false</use_caching>\n"
        " <need_cursor_image>false</need_cursor_image>\n"
        " <terminal_session_id>0</terminal_session_id>\n"
        " <const_terminal_session_id>0</const_terminal_session_id>\n"
        " <screen_width>0</screen_width>\n"
        " <screen_height>0</screen_height>\n"
        " <codec_type>0</codec_type>\n"
        " <codec_quality>0</codec_quality>\n"
        "</rsp_config_msg>\n";
    EXPECT_EQ(out, expected);
}

TEST(RspConfigRecord, FieldsRoundTripAndDepthKeepsLowByte)
{
    TXmlRspConfigMsg a;
    a.pixel_format = 24;
    a.cpu_usage = -3;
    a.fps = 30;
    a.flags = 0xFFFFFFFFu;
    a.use_caching = true;
    a.need_cursor_image = true;
    a.terminal_session_id = -1;
    a.const_terminal_session_id = 1LL << 40;
    a.screen_width = 1920;
    a.screen_height = 1080;
    a.codec_type = 1;
    a.codec_quality = 3;
    QByteArray text;
    ASSERT_TRUE(a.serialize(text));
    TXmlRspConfigMsg b;
    ASSERT_TRUE(b.unSerialize(text));
    QByteArray again;
    ASSERT_TRUE(b.serialize(again));
    EXPECT_EQ(again, text);

    TXmlRspConfigMsg c;
    // 280 is 0x118, and only its low byte 0x18, which is 24, survives reading.
    ASSERT_TRUE(c.unSerialize("<rsp_config_msg><pixel_format>280</pixel_format></rsp_config_msg>"));
    EXPECT_EQ(c.pixel_format, 24);
}

TEST(RspConfigRecord, MissingElementsReadAsZero)
{
    TXmlRspConfigMsg rec;
    rec.screen_width = 5;
    rec.codec_type = 1;
    // The values set just before (5 and 1) must not survive: an absent element resets its field to
    // zero instead of leaving it as it was.
    rec.unSerialize("<rsp_config_msg/>");
    EXPECT_EQ(rec.screen_width, 0u);
    EXPECT_EQ(rec.codec_type, 0u);
    EXPECT_FALSE(rec.use_caching);
}

TEST(RspConfigRecord, OddCodecTypesReadAsBitmaps)
{
    const struct {
        uint32_t in, out;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {0xFFFFFFFFu, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(TXmlRspConfigMsg::sanitizedCodecType(c.in), c.out) << c.in;
}

// A heap message whose only meaningful content is its code, so that tests can tell which one came
// out.
TMyMessage *message(int code)
{
    auto *m = new TMyMessage;
    m->code = code;
    return m;
}

TEST(MsgManager, QueuesAreFifoAndTakenMessagesBelongToTheTaker)
{
    TMsgManager<TMyMessage> q;
    EXPECT_EQ(q.sendMessageGet(), nullptr);
    q.sendMessageAdd(message(1));
    q.sendMessageAdd(message(2));
    q.receiveMessageAdd(message(3));
    std::unique_ptr<TMyMessage> a(q.sendMessageGet());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 1);
    // Clearing empties both queues, yet the message already taken stays usable in a, as the check
    // below shows.
    q.clearMsgQueues();
    EXPECT_EQ(q.sendMessageGet(), nullptr);
    EXPECT_EQ(q.receiveMessageGet(), nullptr);
    EXPECT_EQ(a->code, 1); // still valid after the clear
}

TEST(MsgManager, FullQueueDropsTheSurplus)
{
    TMsgManager<TMyMessage> q;
    for (size_t i = 0; i < TMsgManager<TMyMessage>::MaxQueuedMessages; ++i)
        EXPECT_TRUE(q.receiveMessageAdd(message(int(i))));
    EXPECT_FALSE(q.receiveMessageAdd(message(-1)));
    EXPECT_EQ(q.receiveCount(), TMsgManager<TMyMessage>::MaxQueuedMessages);
    EXPECT_TRUE(q.sendMessageAdd(message(7))); // the other queue is not affected
    std::unique_ptr<TMyMessage> first(q.receiveMessageGet());
    // Code 0 still comes out first, so a full queue refuses the newest message and keeps the
    // oldest.
    EXPECT_EQ(first->code, 0);
}

} // namespace
