// The relay answer as the host judges it: code 1 with a server build of
// 70000 or later, found in answers built from the wire format, also when
// megabytes of padding surround the two numbers.

#include "fake_id_server.h"
#include "viewer_wire.h"

#include "relix/relix_reader.h"

#include <gtest/gtest.h>

namespace wire = kolvo::viewer::wire;

namespace {

QByteArray answer(qint32 code, qint32 build, int fillTo = 0)
{
    wire::Message msg;
    msg.code = code;
    msg.data = wire::versionRecord(build);
    return fillTo > 0 ? kolvo::idserver::filledMessage(msg, fillTo) : msg.toXml();
}

struct AnswerCase
{
    const char *name;
    QByteArray bytes;
    bool accepted;
};

} // namespace

TEST(RelayAnswer, CodeAndBuildDecide)
{
    const QByteArray honest = answer(1, 70511);
    QByteArray nestedCode = honest;
    nestedCode.replace("<code>1</code>", "<x><code>1</code></x>");
    const AnswerCase cases[] = {
        {"honest", honest, true},
        {"oldest build taken", answer(1, 70000), true},
        {"build too old", answer(1, 69999), false},
        {"other code", answer(2, 70511), false},
        {"padded to the largest message", answer(1, 70511, 10485760), true},
        {"code not right under the root", nestedCode, false},
        {"not a record", QByteArray("\x01\x02 not xml"), false},
        {"record cut off before its data", honest.left(honest.indexOf("<data>")), false},
        {"empty", QByteArray(), false},
    };
    for (const AnswerCase &c : cases)
        EXPECT_EQ(relix::relayAnswerAccepted(c.bytes), c.accepted) << c.name;
}
