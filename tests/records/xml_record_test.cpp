/*
 * Tests the TMyXmlBase machinery through three small records. TProbe has one field of each
 * supported kind, TItem carries the identity attribute from TMyXmlBaseWithId, and THolder nests a
 * probe and lists items. A record's fields move in and out of the text only through its
 * serializeToNode and unSerializeFromNode overrides. The tests pin the exact text form, round
 * trips, the read rules for each field kind, and how unparsable, too-deep, huge or non-UTF-8 texts
 * read as defaults. They then cover the DOM helpers for unique tags, parent nodes and lists, new
 * identities, assign, base64, the empty-root failure and the record mutex.
 */
#include "common/my_message.h"
#include "common/my_xml_base.h"
#include "debug_lines.h"

#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A record with one field of every kind, non-trivial defaults so that a
// default read is told apart from a zero.
class TProbe : public TMyXmlBase
{
public:
    // The root name becomes the tag written for the record. An empty name makes serialize fail, as
    // a test at the end shows.
    TProbe() { fXmlRootName = QStringLiteral("probe"); }
    // The fields are written as child elements in this order, and the exact-text test pins that
    // order.
    void serializeToNode(QDomElement &e) override
    {
        writeStringNodeValue(e, QStringLiteral("s"), s);
        writeBoolNodeValue(e, QStringLiteral("b"), b);
        writeInt32NodeValue(e, QStringLiteral("i"), i);
        writeUInt32NodeValue(e, QStringLiteral("u"), u);
        writeInt64NodeValue(e, QStringLiteral("l"), l);
        writeDataNodeValue(e, QStringLiteral("d"), d);
    }
    // Each read passes the value to use when the element is missing or unreadable. These match the
    // member initialisers, so a fresh probe and a defaulted read look the same.
    void unSerializeFromNode(QDomElement &e) override
    {
        s = readStringNodeValue(e, QStringLiteral("s"), QStringLiteral("def"));
        b = readBoolNodeValue(e, QStringLiteral("b"), true);
        i = readInt32NodeValue(e, QStringLiteral("i"), 42);
        u = readUInt32NodeValue(e, QStringLiteral("u"), 7);
        l = readInt64NodeValue(e, QStringLiteral("l"), -5);
        // The data read takes no default: a missing element gives empty data.
        d = readDataNodeValue(e, QStringLiteral("d"));
    }
    QString s = QStringLiteral("def");
    bool b = true;
    int i = 42;
    unsigned int u = 7;
    qint64 l = -5;
    QByteArray d;
};

// The id attribute comes from TMyXmlBaseWithId, and the constructor there fills it with a new
// identity, as the UUID test shows.
class TItem : public TMyXmlBaseWithId
{
public:
    TItem() { fXmlRootName = QStringLiteral("item"); }
    void serializeToNode(QDomElement &e) override
    {
        // The base class writes the id attribute before the name element is added.
        TMyXmlBaseWithId::serializeToNode(e);
        writeStringNodeValue(e, QStringLiteral("name"), name);
    }
    void unSerializeFromNode(QDomElement &e) override
    {
        TMyXmlBaseWithId::unSerializeFromNode(e);
        // A missing name reads as a null QString.
        name = readStringNodeValue(e, QStringLiteral("name"), QString());
    }
    QString name;
};

// A record that nests a probe and lists items.
class THolder : public TMyXmlBase
{
public:
    THolder() { fXmlRootName = QStringLiteral("holder"); }
    // The holder owns its items and deletes them when destroyed.
    ~THolder() override { qDeleteAll(items); }
    void serializeToNode(QDomElement &e) override
    {
        writeInt32NodeValue(e, QStringLiteral("n"), n);
        // The probe is written as a child element named after its own root name, "probe".
        probe.serializeToParentNode(e);
        saveList<TItem>(QStringLiteral("items"), items, e);
    }
    void unSerializeFromNode(QDomElement &e) override
    {
        n = readInt32NodeValue(e, QStringLiteral("n"), 0);
        probe.unSerializeFromParentNode(e);
        // The old items are deleted before loading, because loadList appends to what the list
        // already holds, as the loadList test shows.
        qDeleteAll(items);
        items.clear();
        loadList<TItem>(QStringLiteral("items"), items, e);
    }
    int n = 0;
    TProbe probe;
    QList<TItem *> items;
};

// These values are the ones unSerializeFromNode passes as defaults.
void expectDefaults(const TProbe &p)
{
    EXPECT_EQ(p.s, QStringLiteral("def"));
    EXPECT_TRUE(p.b);
    EXPECT_EQ(p.i, 42);
    EXPECT_EQ(p.u, 7u);
    EXPECT_EQ(p.l, -5);
    EXPECT_TRUE(p.d.isEmpty());
}

// Every field is set to something other than its default. A read that fails to reset any field is
// then caught by expectDefaults.
void makeNonDefault(TProbe &p)
{
    p.s = QStringLiteral("x");
    p.b = false;
    p.i = -1;
    p.u = 1;
    p.l = 1;
    p.d = "zz";
}

TEST(XmlRecord, ExactTextOfNestedRecordAndList)
{
    THolder h;
    h.n = -3;
    // An empty string is still written as an element, and "abc" is written as the base64 text
    // "YWJj".
    h.probe.s = QStringLiteral("");
    h.probe.d = "abc";
    QByteArray out;
    ASSERT_TRUE(h.serialize(out));
    const QByteArray expected =
        "<?xml version='1.0'?>\n"
        "<holder version=\"70511\">\n"
        " <n>-3</n>\n"
        " <probe>\n"
        "  <s></s>\n"
        "  <b>true</b>\n"
        "  <i>42</i>\n"
        "  <u>7</u>\n"
        "  <l>-5</l>\n"
        "  <d>YWJj</d>\n"
        " </probe>\n"
        " <items/>\n"
        "</holder>\n";
    EXPECT_EQ(out, expected);

    // With no items, the list was written as a self-closing items element. With one item, the item
    // element carries its id attribute and a nested name.
    h.items.append(new TItem);
    h.items.last()->fId = QStringLiteral("{1}");
    h.items.last()->name = QStringLiteral("a");
    ASSERT_TRUE(h.serialize(out));
    EXPECT_TRUE(out.contains(" <items>\n  <item id=\"{1}\">\n   <name>a</name>\n  </item>\n </items>\n"))
        << out.constData();
}

TEST(XmlRecord, RoundTripKeepsEveryFieldAndListOrder)
{
    THolder h;
    // Every integer field gets its extreme value, the data is 300 bytes of 0xFE, and the text
    // holds a newline, markup characters and a CJK letter.
    h.n = 2147483647;
    h.probe.s = QStringLiteral("line\nbreak <&> \u4e2d");
    h.probe.b = false;
    h.probe.i = -2147483647 - 1;
    h.probe.u = 4294967295u;
    h.probe.l = -9223372036854775807LL - 1;
    h.probe.d = QByteArray(300, '\xfe');
    // These items keep the identities their constructors generated, and those must also survive
    // the round trip.
    for (const char *name : {"one", "two", "three"}) {
        h.items.append(new TItem);
        h.items.last()->name = QString::fromLatin1(name);
    }
    QByteArray out;
    ASSERT_TRUE(h.serialize(out));

    THolder back;
    ASSERT_TRUE(back.unSerialize(out));
    EXPECT_EQ(back.n, h.n);
    EXPECT_EQ(back.probe.s, h.probe.s);
    EXPECT_EQ(back.probe.b, h.probe.b);
    EXPECT_EQ(back.probe.i, h.probe.i);
    EXPECT_EQ(back.probe.u, h.probe.u);
    EXPECT_EQ(back.probe.l, h.probe.l);
    EXPECT_EQ(back.probe.d, h.probe.d);
    ASSERT_EQ(back.items.size(), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(back.items[k]->fId, h.items[k]->fId);
        EXPECT_EQ(back.items[k]->name, h.items[k]->name);
    }
}

TEST(XmlRecord, ReadRulesPerFieldKind)
{
    struct Case {
        const char *body; // children of the root
        const char *s;
        bool b;
        int i;
        unsigned int u;
        qint64 l;
        QByteArray d;
    };
    // In the third case, the text of nested elements is joined, giving "abc". "True", "12ab", "-1"
    // for the unsigned field and 2^63 for the 64-bit one are each rejected and read as their
    // defaults. In the fourth case, both 32-bit values overflow and read as defaults, while the
    // data skips the newline and the '!' and decodes to "abc". Empty elements read as defaults,
    // but a string's spaces are kept.
    const Case cases[] = {
        {"", "def", true, 42, 7, -5, {}},
        {"<s></s><b>false</b><i>-15</i><u>0</u><l>0</l><d></d>", "", false, -15, 0, 0, {}},
        {"<s>a<x>b</x>c</s><b>True</b><i>12ab</i><u>-1</u><l>9223372036854775808</l>",
         "abc", true, 42, 7, -5, {}},
        {"<b>1</b><i>2147483648</i><u>4294967296</u><l>-12</l><d>YW\nJ!j</d>", "def", true, 42, 7,
         -12, "abc"},
        {"<b></b><i></i><u></u><l></l><s>  spaced </s>", "  spaced ", true, 42, 7, -5, {}},
        // The first element of a name counts.
        {"<i>1</i><i>2</i><b>false</b><b>true</b>", "def", false, 1, 7, -5, {}},
    };
    for (const Case &c : cases) {
        TProbe p;
        makeNonDefault(p);
        // The root is named "other", so reading does not check the root name.
        const QByteArray text = QByteArray("<other>") + c.body + "</other>";
        ASSERT_TRUE(p.unSerialize(text));
        EXPECT_EQ(p.s, QString::fromUtf8(c.s)) << c.body;
        EXPECT_EQ(p.b, c.b) << c.body;
        EXPECT_EQ(p.i, c.i) << c.body;
        EXPECT_EQ(p.u, c.u) << c.body;
        EXPECT_EQ(p.l, c.l) << c.body;
        EXPECT_EQ(p.d, c.d) << c.body;
    }
}

// Wraps one i element in depth levels of e elements.
QByteArray nested(int depth)
{
    QByteArray text;
    for (int k = 0; k < depth; ++k)
        text += "<e>";
    text += "<i>1</i>";
    for (int k = 0; k < depth; ++k)
        text += "</e>";
    return text;
}

TEST(XmlRecord, UnparsableTextsReadAsDefaults)
{
    // Entity definitions nested five deep would expand to a very large text, yet this text must
    // read as defaults.
    const QByteArray billionLaughs =
        "<?xml version='1.0'?><!DOCTYPE p [<!ENTITY a 'aaaaaaaaaa'>"
        "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
        "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'><!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>"
        "]><p><s>&e;&e;&e;&e;&e;&e;&e;&e;</s><i>1</i></p>";
    // Each of these texts is unparsable.
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("<probe><s>x</s><i>1</i>"),            // truncated
        QByteArray("\x89PNG\r\n\x1a\n binary", 15),       // no XML
        QByteArray("<probe><i>1</i></probe><second/>"),   // two roots
        nested(32),                                        // root + 32 levels = 33 deep
        billionLaughs,
    };
    for (const QByteArray &text : cases) {
        TProbe p;
        makeNonDefault(p);
        // unSerialize still returns true, and every field is reset to its default.
        EXPECT_TRUE(p.unSerialize(text)) << text.left(60).constData();
        expectDefaults(p);
    }

    // 32 levels is still a record: its root's direct child is read.
    TProbe p;
    // Here the root is level 1 and the 30 levels of nested() follow, so the innermost i element
    // sits at depth 32 and is still read.
    QByteArray ok = "<r><i>3</i>" + nested(30) + "</r>";
    ASSERT_TRUE(p.unSerialize(ok));
    EXPECT_EQ(p.i, 3);

    // A large but ordinary record (a long list) is still read.
    QByteArray many = "<r><i>4</i><list>";
    for (int k = 0; k < 20000; ++k)
        many += "<item><name>n</name></item>";
    many += "</list></r>";
    ASSERT_TRUE(p.unSerialize(many));
    EXPECT_EQ(p.i, 4);
}

// A text in an encoding other than UTF-8 is read by the parser in that
// encoding, where a byte scan no longer sees its markup: every such text,
// however it names or shows its encoding, reads as unparsable.
QByteArray utf16(const QByteArray &ascii, bool bigEndian, bool bom)
{
    // Turns ASCII into UTF-16 by pairing each byte with a zero byte, placed before or after it by
    // endianness, with an optional byte-order mark in front.
    QByteArray out;
    if (bom)
        out += bigEndian ? QByteArray("\xFE\xFF", 2) : QByteArray("\xFF\xFE", 2);
    for (char c : ascii) {
        if (bigEndian)
            out += '\0';
        out += c;
        if (!bigEndian)
            out += '\0';
    }
    return out;
}

TEST(XmlRecord, TextsInOtherEncodingsReadAsDefaults)
{
    const QByteArray entityDoc = "<!DOCTYPE probe [<!ENTITY a 'aaaaaaaaaaaaaaaa'>"
                                 "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
                                 "<probe><s>&b;</s><i>1</i></probe>";
    const QByteArray plain = "<probe><s>x</s><i>1</i></probe>";
    struct Case
    {
        const char *name;
        QByteArray text;
    };
    // Every case either names or shows an encoding other than UTF-8 or holds malformed UTF-8: a
    // zero byte, an overlong form, a lone continuation byte, a truncated sequence, a surrogate or
    // a code point past U+10FFFF.
    const Case cases[] = {
        {"UTF-16LE with mark and entity",
         utf16("<?xml version='1.0' encoding='UTF-16'?>" + entityDoc, false, true)},
        {"UTF-16BE with mark and entity",
         utf16("<?xml version='1.0' encoding='UTF-16'?>" + entityDoc, true, true)},
        {"UTF-16LE without mark", utf16(plain, false, false)},
        {"UTF-16 declared on ASCII bytes", "<?xml version='1.0' encoding='UTF-16'?>" + plain},
        {"UTF-7 declared", "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADw-!DOCTYPE probe+AD4-" + plain},
        {"EBCDIC declared", "<?xml version='1.0' encoding = 'IBM037' ?>" + plain},
        {"encoding without a value", "<?xml version='1.0' encoding?>" + plain},
        {"UTF-32LE mark", QByteArray("\xFF\xFE\0\0", 4) + utf16(plain, false, false)},
        {"zero byte", QByteArray("<probe><s>x\0y</s><i>1</i></probe>", 34)},
        {"overlong '<'", "<probe><s>\xC0\xBC!DOCTYPE</s><i>1</i></probe>"},
        {"lone continuation byte", "<probe><s>\x80</s><i>1</i></probe>"},
        {"truncated sequence", "<probe><s>x</s><i>1</i></probe>\xE2\x82"},
        {"surrogate", "<probe><s>\xED\xA0\x80</s><i>1</i></probe>"},
        {"past U+10FFFF", "<probe><s>\xF4\x90\x80\x80</s><i>1</i></probe>"},
    };
    for (const Case &c : cases) {
        TProbe p;
        makeNonDefault(p);
        EXPECT_TRUE(p.unSerialize(c.text)) << c.name;
        // Seeing 42 rather than -1 shows the read ran and reset the field, rather than being
        // skipped.
        EXPECT_EQ(p.i, 42) << c.name;
        EXPECT_EQ(p.s, QStringLiteral("def")) << c.name;
    }

    // UTF-8, with or without its mark and its name, is read as always.
    const QString text = QString::fromUtf8("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    const QByteArray body = "<probe><s>" + text.toUtf8() + "</s><i>9</i></probe>";
    // A UTF-8 mark, a UTF-8 declaration in either case, or both still read normally.
    const QByteArray good[] = {
        body,
        "\xEF\xBB\xBF" + body,
        "<?xml version='1.0' encoding='UTF-8'?>" + body,
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes'?>\n" + body,
    };
    for (const QByteArray &t : good) {
        TProbe p;
        ASSERT_TRUE(p.unSerialize(t));
        EXPECT_EQ(p.i, 9) << t.constData();
        EXPECT_EQ(p.s, text) << t.constData();
    }
}

// More than 32 open elements is unparsable whatever the innermost
// element's form; 32 still reads.
TEST(XmlRecord, DepthCountsSelfClosingElements)
{
    // The probe element is the first open level, so the loop adds open-1 levels of e, and a
    // non-empty inner element adds one more.
    auto deep = [](int open, const QByteArray &inner) {
        QByteArray t = "<probe><i>5</i>";
        for (int k = 1; k < open; ++k)
            t += "<e>";
        t += inner;
        for (int k = 1; k < open; ++k)
            t += "</e>";
        return t + "</probe>";
    };
    struct Case
    {
        int open;
        QByteArray inner;
        bool read;
    };
    // With 32 open levels, any inner element, whether self-closing, with an attribute or an empty
    // pair, makes 33 and fails. With 31 levels, or 32 and no inner element, the text reads.
    const Case cases[] = {
        {32, "<x/>", false}, {32, "<x a='1'/>", false}, {32, "<x></x>", false},
        {31, "<x/>", true},  {31, "<x></x>", true},     {32, "", true},
    };
    for (const Case &c : cases) {
        TProbe p;
        ASSERT_TRUE(p.unSerialize(deep(c.open, c.inner)));
        // 5 means the text was read, and 42 means it fell back to defaults.
        EXPECT_EQ(p.i, c.read ? 5 : 42) << c.open << " " << c.inner.constData();
    }
}

TEST(XmlRecord, HostileTenMegabyteTextsReadAsDefaults)
{
    // Each hostile text is at least ten mebibytes.
    const int size = 10 * 1024 * 1024;
    // Opening tags only, never closed.
    QByteArray deep;
    deep.reserve(size);
    while (deep.size() < size)
        deep += "<a>";
    // Many self-closing siblings.
    QByteArray flat = "<r>";
    flat.reserve(size + 16);
    while (flat.size() < size)
        flat += "<x/>";
    // One element with a very large number of attributes.
    QByteArray attributes = "<r><i>1</i><x";
    for (int k = 0; size > attributes.size(); ++k)
        attributes += " a" + QByteArray::number(k) + "=''";
    attributes += "/></r>";
    // A stray quote in a comment must not hide the attributes that follow.
    QByteArray hidden = "<r><!-- ' --><x";
    for (int k = 0; size > hidden.size(); ++k)
        hidden += " a" + QByteArray::number(k) + "=''";
    hidden += "/></r>";
    // A string element whose content never ends.
    QByteArray unterminated = "<r><s>";
    unterminated.append(size, 'A');

    for (const QByteArray *text : {&deep, &flat, &attributes, &hidden, &unterminated}) {
        TProbe p;
        makeNonDefault(p);
        // unSerialize returns true for each text, and every field falls back to its default.
        EXPECT_TRUE(p.unSerialize(*text));
        expectDefaults(p);
    }
}

// Writing a tag that already exists replaces the content of the first element with that tag, drops
// its children and keeps its attributes. Later elements of the same name are left alone, and a new
// tag is appended at the end.
TEST(XmlRecord, AppendUniqueTagReusesFirstElementInPlace)
{
    QDomDocument doc;
    doc.setContent(QByteArray("<r><a k='v'>old<z/></a><b/><a>second</a></r>"));
    QDomElement root = doc.documentElement();
    TProbe p;
    p.writeStringNodeValue(root, QStringLiteral("a"), QStringLiteral("first"));
    p.writeStringNodeValue(root, QStringLiteral("a"), QStringLiteral("last"));
    p.writeStringNodeValue(root, QStringLiteral("c"), QStringLiteral("new"));
    // toString(-1) writes no indentation, so the exact form can be compared.
    EXPECT_EQ(doc.toString(-1).toStdString(),
              "<r><a k=\"v\">last</a><b/><a>second</a><c>new</c></r>");
}

TEST(XmlRecord, ParentNodeFormsNestAndMissingElementKeepsValues)
{
    QDomDocument doc;
    doc.setContent(QByteArray("<r><other/></r>"));
    QDomElement root = doc.documentElement();

    TProbe p;
        makeNonDefault(p);
    // With no probe element under the root, the fields keep their values instead of being reset,
    // unlike in unSerialize.
    p.unSerializeFromParentNode(root);
    EXPECT_EQ(p.s, QStringLiteral("x"));
    EXPECT_EQ(p.i, -1);

    p.serializeToParentNode(root);
    // The second write reuses the existing probe element instead of adding another.
    p.serializeToParentNode(root); // the same element again, not a second one
    EXPECT_EQ(root.elementsByTagName(QStringLiteral("probe")).size(), 1);
    TProbe q;
    // A second probe reads back all the values the first one wrote.
    q.unSerializeFromParentNode(root);
    EXPECT_EQ(q.s, QStringLiteral("x"));
    EXPECT_FALSE(q.b);
    EXPECT_EQ(q.d, QByteArray("zz"));
}

TEST(XmlRecord, LoadListAppendsOnlyItsOwnItemsInOrder)
{
    QDomDocument doc;
    // Only item elements inside items are loaded, so the probe element among them is skipped. An
    // item without an id attribute reads with an empty id, not a generated one.
    doc.setContent(QByteArray("<r><items><item id='{a}'><name>1</name></item><probe/>"
                              "<item><name>2</name></item><item id='{c}'/></items></r>"));
    QDomElement root = doc.documentElement();
    TProbe p;
    QList<TItem *> list;
    list.append(new TItem);
    list.first()->name = QStringLiteral("kept");
    p.loadList<TItem>(QStringLiteral("items"), list, root);
    ASSERT_EQ(list.size(), 4);
    // The entry that was already in the list stays first, and the loaded items follow in document
    // order.
    EXPECT_EQ(list[0]->name, QStringLiteral("kept"));
    EXPECT_EQ(list[1]->fId, QStringLiteral("{a}"));
    EXPECT_EQ(list[1]->name, QStringLiteral("1"));
    EXPECT_EQ(list[2]->fId, QString());
    EXPECT_EQ(list[2]->name, QStringLiteral("2"));
    EXPECT_EQ(list[3]->fId, QStringLiteral("{c}"));

    // A list element that is not there leaves the list unchanged.
    p.loadList<TItem>(QStringLiteral("absent"), list, root);
    EXPECT_EQ(list.size(), 4);
    // The test owns the loaded items and deletes them.
    qDeleteAll(list);
}

TEST(XmlRecord, NewIdentitiesAreDistinctBracedUuids)
{
    // A lowercase version-4 UUID in braces, with its variant digit 8, 9, a or b.
    const QRegularExpression form(QStringLiteral(
        "^\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}$"));
    TItem a, b;
    EXPECT_TRUE(form.match(a.fId).hasMatch()) << a.fId.toStdString();
    EXPECT_TRUE(form.match(b.fId).hasMatch()) << b.fId.toStdString();
    EXPECT_NE(a.fId, b.fId);
}

TEST(XmlRecord, AssignCopiesOnlyBetweenSameClass)
{
    TProbe src;
    makeNonDefault(src);
    TProbe dst;
    // Between records of the same class, assign copies every field.
    dst.assign(src);
    EXPECT_EQ(dst.s, QStringLiteral("x"));
    EXPECT_FALSE(dst.b);
    EXPECT_EQ(dst.d, QByteArray("zz"));

    TMyMessage msg;
    msg.code = 5;
    TProbe untouched;
    makeNonDefault(untouched);
    // Between different classes, assign changes nothing, in either direction.
    untouched.assign(msg);
    EXPECT_EQ(untouched.s, QStringLiteral("x"));
    EXPECT_EQ(untouched.i, -1);
    msg.assign(untouched);
    EXPECT_EQ(msg.code, 5);
}

TEST(XmlRecord, ResetDefaultAndBase64Form)
{
    TProbe p;
        makeNonDefault(p);
    // The base64 form is exactly base64 of the bytes serialize writes.
    const QString b64 = p.serializeToBase64();
    QByteArray raw;
    ASSERT_TRUE(p.serialize(raw));
    EXPECT_EQ(b64, QString::fromLatin1(raw.toBase64()));

    // resetDefault puts every field back to the values expectDefaults checks.
    p.resetDefault();
    expectDefaults(p);
    // Reading the base64 form brings back the values held before the reset.
    ASSERT_TRUE(p.unSerializeFromBase64(b64));
    EXPECT_EQ(p.s, QStringLiteral("x"));
    EXPECT_EQ(p.l, 1);
}

TEST(XmlRecord, EmptyRootNameFailsAndLeavesOutput)
{
    TProbe p;
    // With an empty root name, serialize returns false and leaves the output buffer as it was, and
    // the base64 form is empty.
    p.fXmlRootName.clear();
    QByteArray out("unchanged");
    EXPECT_FALSE(p.serialize(out));
    EXPECT_EQ(out, QByteArray("unchanged"));
    EXPECT_EQ(p.serializeToBase64(), QString());
}

// The warning of a nameless record is a debug line, off unless asked for.
TEST(XmlRecord, EmptyRootNameWarnsOnlyWhenDebugLinesAreOn)
{
    using kolvo::test::DebugLines;
    // The warning is expected only when the common category's debug lines are switched on: one
    // line when on, none as started.
    for (const auto rules : {DebugLines::Rules::AsStarted, DebugLines::Rules::SwitchedOn}) {
        const bool on = rules == DebugLines::Rules::SwitchedOn;
        SCOPED_TRACE(on ? "switched on" : "as started");
        DebugLines lines("kolvo.common", rules);
        TProbe p;
        p.fXmlRootName.clear();
        QByteArray out;
        EXPECT_FALSE(p.serialize(out));
        EXPECT_EQ(DebugLines::sLines().size(), on ? 1u : 0u);
    }
}

TEST(XmlRecord, MutexIsRecursiveAcrossSerialisation)
{
    TProbe p;
        makeNonDefault(p);
    // Serializing and reading on the same thread while this lock is held works only because the
    // mutex can be locked again by the thread that holds it.
    QMutexLocker locker(p.fMutex);
    QByteArray out;
    ASSERT_TRUE(p.serialize(out));
    ASSERT_TRUE(p.unSerialize(out));
    EXPECT_EQ(p.s, QStringLiteral("x"));
}

TEST(XmlRecord, SerialisationWaitsForTheRecordMutex)
{
    TProbe p;
    std::atomic<bool> done{false};
    // While the main thread holds the mutex, the writer thread must block inside serialize. It
    // must still be unfinished after 100 ms and finish once the mutex is released.
    p.fMutex->lock();
    std::thread writer([&] {
        QByteArray out;
        p.serialize(out);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    p.fMutex->unlock();
    writer.join();
    EXPECT_TRUE(done.load());
}

} // namespace
