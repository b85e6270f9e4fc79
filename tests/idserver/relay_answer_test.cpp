// The relay answer as the host judges it: code 1 with a server build of
// 70000 or later, found in answers built from the wire format, also when
// megabytes of padding surround the two numbers. Both records are read to
// their end: the host accepts an answer exactly where the record reader
// (the message record, then its data as a version record) accepts it, so
// every row's expectation is checked against that reader too.

#include "fake_id_server.h"
#include "viewer_wire.h"

#include "common/my_message.h"
#include "common/version_class.h"
#include "relix/relix_reader.h"

#include <gtest/gtest.h>

namespace wire = kolvo::viewer::wire;

namespace {

QByteArray answerCarrying(qint32 code, const QByteArray &versionRecord, int fillTo = 0)
{
    wire::Message msg;
    msg.code = code;
    msg.data = versionRecord;
    return fillTo > 0 ? kolvo::idserver::filledMessage(msg, fillTo) : msg.toXml();
}

QByteArray answer(qint32 code, qint32 build, int fillTo = 0)
{
    return answerCarrying(code, wire::versionRecord(build), fillTo);
}

// aText with aWhat replaced by aWith; the test fails when aWhat is missing.
QByteArray edited(QByteArray aText, const char *aWhat, const char *aWith)
{
    EXPECT_TRUE(aText.contains(aWhat)) << aWhat;
    return aText.replace(aWhat, aWith);
}

QByteArray nested(int aDepth)
{
    return QByteArray("<n>").repeated(aDepth) + QByteArray("</n>").repeated(aDepth);
}

// The answer as the record reader judges it.
bool recordReaderAccepts(const QByteArray &aAnswer)
{
    TMyMessage message;
    message.unSerialize(aAnswer);
    if (message.code != 1)
        return false;
    TVersion server;
    server.unSerialize(message.data);
    return server.fVersion >= 70000;
}

struct AnswerCase
{
    const char *name;
    QByteArray bytes;
    bool accepted;
};

} // namespace

TEST(RelayAnswer, AcceptedExactlyWhereTheRecordReaderAccepts)
{
    const QByteArray honest = answer(1, 70511);
    const QByteArray record = wire::versionRecord(70511);
    // The root is the first element and the version record's own root holds
    // a depth of one: 30 more levels under a child stay within 32.
    const AnswerCase cases[] = {
        {"honest", honest, true},
        {"oldest build taken", answer(1, 70000), true},
        {"build too old", answer(1, 69999), false},
        {"other code", answer(2, 70511), false},
        {"padded to the largest message", answer(1, 70511, 10485760), true},
        {"code not right under the root", edited(honest, "<code>1</code>", "<x><code>1</code></x>"), false},
        {"not a record", QByteArray("\x01\x02 not xml"), false},
        {"record cut off before its data", honest.left(honest.indexOf("<data>")), false},
        {"empty", QByteArray(), false},
        {"malformed after the code", edited(honest, "</code>", "</code><x></y>"), false},
        {"malformed after the data", edited(honest, "</data>", "</data><x></y>"), false},
        {"cut off after the data", honest.left(honest.indexOf("</data>") + 7), false},
        {"version record malformed after its version",
         answerCarrying(1, edited(record, "<system_hash></system_hash>", "<system_hash></system_Xash>")), false},
        {"version record cut off after its version",
         answerCarrying(1, record.left(record.indexOf("</version>") + 10)), false},
        {"version record with a character XML cannot carry after its version",
         answerCarrying(1, edited(record, "<system_hash></system_hash>", "<system_hash>&#1;</system_hash>")),
         false},
        {"version record nested too deep after its version",
         answerCarrying(1, edited(record, "<system_hash></system_hash>", nested(32).constData())), false},
        {"version record nested as deep as allowed",
         answerCarrying(1, edited(record, "<system_hash></system_hash>", nested(30).constData())), true},
        {"answer nested too deep after the data", edited(honest, "</data>", "</data>" + nested(32)), false},
        {"code split by a comment and a CDATA section",
         edited(honest, "<code>1</code>", "<code><!-- c --><![CDATA[1]]></code>"), true},
        {"code inside a child of its element", edited(honest, "<code>1</code>", "<code><x>1</x></code>"), true},
        {"an entity the record does not define reads as nothing",
         edited(honest, "<code>1</code>", "<code>1&undefined;</code>"), true},
        {"the first of two codes counts", edited(honest, "<code>1</code>", "<code>1</code><code>2</code>"), true},
        {"the first of two codes counts, also when it is not 1",
         edited(honest, "<code>1</code>", "<code>2</code><code>1</code>"), false},
    };
    for (const AnswerCase &c : cases) {
        EXPECT_EQ(recordReaderAccepts(c.bytes), c.accepted) << "record reader: " << c.name;
        EXPECT_EQ(relix::relayAnswerAccepted(c.bytes), c.accepted) << "relay answer: " << c.name;
    }
}
