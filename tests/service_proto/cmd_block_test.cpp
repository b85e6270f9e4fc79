// The command channel's request and reply blocks against the test Viewer's
// independent encoder.

#include "host/host_cmd_processor_thread.h"
#include "viewer_wire.h"

#include <gtest/gtest.h>

namespace wire = kolvo::viewer::wire;

// Each block goes to parseRequestBlock, and the outputs are compared only when the parse should
// succeed. The last list entry is the command number, so "a","b","1" gives command 1 with params
// a,b. Command 1 needs a parameter, and 0 or text is refused. The leading little-endian list
// length must be at least 0 and fit within the block.
TEST(CommandBlock, RequestTable)
{
    struct Case
    {
        const char *name;
        QByteArray block;
        bool ok;
        int command;
        QStringList params;
        QByteArray data;
    };
    const QStringList ab{QStringLiteral("a"), QStringLiteral("b")};
    const Case cases[] = {
        {"keep-alive", wire::commandBlock({QStringLiteral("5")}, {}), true, 5, {}, {}},
        {"echo with data", wire::commandBlock(ab + QStringList{QStringLiteral("1")}, "xyz"), true, 1, ab, "xyz"},
        {"unknown number", wire::commandBlock({QStringLiteral("7")}, {}), true, 7, {}, {}},
        {"echo without parameter", wire::commandBlock({QStringLiteral("1")}, {}), false, 0, {}, {}},
        {"command 0", wire::commandBlock({QStringLiteral("0")}, {}), false, 0, {}, {}},
        {"not a number", wire::commandBlock({QStringLiteral("five")}, {}), false, 0, {}, {}},
        {"empty list", wire::int32LE(0), false, 0, {}, {}},
        {"short", QByteArray("\x01\x00", 2), false, 0, {}, {}},
        {"m past the end", wire::int32LE(100) + wire::stringList({QStringLiteral("5")}), false, 0, {}, {}},
        {"negative m", wire::int32LE(-4) + wire::stringList({QStringLiteral("5")}), false, 0, {}, {}},
    };
    for (const Case &c : cases) {
        // These start at zero or empty, and are compared only when the parse succeeds.
        int command = 0;
        QStringList params;
        QByteArray data;
        EXPECT_EQ(THostCmdProcessorThread::parseRequestBlock(c.block, command, params, data), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(command, c.command) << c.name;
            EXPECT_EQ(params, c.params) << c.name;
            EXPECT_EQ(data, c.data) << c.name;
        }
    }
}

// The reply is the given strings with the code appended as text, behind a little-endian length of
// that list. The Viewer's own parser must read back both the list and the data, and é checks that
// non-ASCII text survives the round trip.
TEST(CommandBlock, ReplyReadsBackInTheViewer)
{
    const QByteArray block =
        THostCmdProcessorThread::buildReplyBlock({QStringLiteral("echoed \u00e9")}, 1, QByteArray("out"));
    EXPECT_EQ(block.left(4), wire::int32LE(wire::stringList({QStringLiteral("echoed \u00e9"), QStringLiteral("1")}).size()));
    QStringList list;
    QByteArray data;
    ASSERT_TRUE(wire::parseCommandBlock(block, list, data));
    EXPECT_EQ(list, (QStringList{QStringLiteral("echoed \u00e9"), QStringLiteral("1")}));
    EXPECT_EQ(data, QByteArray("out"));
}
