// Characters XML 1.0 cannot carry: a peer's text holding one is unparsable,
// the settings-file rule reads each as U+FFFD, and whatever a record holds is
// written so that it reads back.

#include "common/my_xml_base.h"

#include <QStringList>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

const QChar Fffd(QChar::ReplacementCharacter);

// A text field, the identity attribute and a list of named items: every
// place a text can stand in a record.
class TNamed : public TMyXmlBaseWithId
{
public:
    TNamed() { fXmlRootName = QStringLiteral("named"); }
    void serializeToNode(QDomElement &e) override
    {
        TMyXmlBaseWithId::serializeToNode(e);
        writeStringNodeValue(e, QStringLiteral("name"), name);
    }
    void unSerializeFromNode(QDomElement &e) override
    {
        TMyXmlBaseWithId::unSerializeFromNode(e);
        name = readStringNodeValue(e, QStringLiteral("name"), QStringLiteral("def"));
    }
    QString name = QStringLiteral("def");
};

class TBook : public TNamed
{
public:
    TBook() { fXmlRootName = QStringLiteral("book"); }
    ~TBook() override { qDeleteAll(items); }
    void serializeToNode(QDomElement &e) override
    {
        TNamed::serializeToNode(e);
        saveList<TNamed>(QStringLiteral("items"), items, e);
    }
    void unSerializeFromNode(QDomElement &e) override
    {
        TNamed::unSerializeFromNode(e);
        qDeleteAll(items);
        items.clear();
        loadList<TNamed>(QStringLiteral("items"), items, e);
    }
    QList<TNamed *> items;
};

QString fromUtf8(const char *text)
{
    return QString::fromUtf8(text);
}

// A name text or an identity text that holds a character XML cannot carry.
TEST(XmlChars, PeerTextHoldingOneIsUnparsableAndTheFileRuleReadsReplacement)
{
    struct Case
    {
        const char *name;
        QByteArray body;   // inside <name>, or the id attribute when inAttribute
        QString replaced;  // what the settings-file rule reads
        bool inAttribute;
    };
    const QString f(Fffd);
    const Case cases[] = {
        {"reference to NUL", "a&#x0;b", "a" + f + "b", false},
        {"decimal NUL", "&#0;", f, false},
        {"reference to U+0001", "&#x1;", f, false},
        {"reference to U+001F", "x&#31;", "x" + f, false},
        {"reference to U+000B", "&#xb;", f, false},
        {"reference to U+FFFE", "&#xFFFE;", f, false},
        {"reference to U+FFFF", "&#xffff;", f, false},
        {"decimal U+FFFF", "&#65535;", f, false},
        {"lone high surrogate", "&#xD800;", f, false},
        {"pair of surrogate references", "&#xD83D;&#xDE00;", f + f, false},
        {"past U+10FFFF", "&#x110000;", f, false},
        {"past U+10FFFF, low bits a letter", "&#x110041;", f, false},
        {"raw NUL", QByteArray("a\0b", 3), "a" + f + "b", false},
        {"raw U+0001", "a\x01", "a" + f, false},
        {"raw U+001F", "\x1F", f, false},
        {"raw U+FFFE", "\xEF\xBF\xBE", f, false},
        {"raw U+FFFF", "z\xEF\xBF\xBF", "z" + f, false},
        {"attribute reference", "{x&#xFFFF;}", "{x" + f + "}", true},
        {"attribute raw", "\x02", f, true},
        {"attribute raw NUL", QByteArray("{\0}", 3), "{" + f + "}", true},
    };
    for (const Case &c : cases) {
        const QByteArray text = c.inAttribute
                                    ? "<named id='" + c.body + "'><name>n</name></named>"
                                    : "<named id='{1}'><name>" + c.body + "</name></named>";
        TNamed peer;
        peer.fId = QStringLiteral("old");
        peer.name = QStringLiteral("old");
        EXPECT_FALSE(peer.unSerializeText(text, TMyXmlBase::TNonXmlChars::Refuse)) << c.name;
        EXPECT_EQ(peer.name, QStringLiteral("def")) << c.name;
        EXPECT_EQ(peer.fId, QString()) << c.name;
        QDomDocument doc;
        EXPECT_FALSE(TMyXmlBase::parseBounded(text, doc)) << c.name;

        TNamed file;
        ASSERT_TRUE(file.unSerializeText(text, TMyXmlBase::TNonXmlChars::Replace)) << c.name;
        EXPECT_EQ(c.inAttribute ? file.fId : file.name, c.replaced) << c.name;
        EXPECT_EQ(c.inAttribute ? file.name : file.fId, c.inAttribute ? "n" : "{1}") << c.name;
    }
}

// Neighbours of those characters, and references where XML has none, read
// as they always did, by both rules; a reference past U+FFFF reads as its own
// character (the DOM parser alone would keep its low 16 bits: U+10000 as a
// zero); only "&#" opens a character reference, and an undefined entity
// reads as nothing, as the parser reads it.
TEST(XmlChars, CharactersXmlCarriesReadFaithfully)
{
    struct Case
    {
        QByteArray body;
        QString name;
    };
    const Case cases[] = {
        {"a&#x9;&#xA;&#xD;\t", QStringLiteral("a\t\n\r\t")},
        {"&#x20;&#xD7FF;&#xE000;&#xFFFD;", QStringLiteral(" \uD7FF\uE000\uFFFD")},
        {"\xEF\xBF\xBD\xED\x9F\xBF", QStringLiteral("\uFFFD\uD7FF")},
        {"&#x10000;", fromUtf8("\xF0\x90\x80\x80")},
        {"&#x1F600;&#128512;", fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80")},
        {"&#x10FFFF;", fromUtf8("\xF4\x8F\xBF\xBF")},
        {"&#x0000000041;", QStringLiteral("A")},
        {"&amp;#x0;", QStringLiteral("&#x0;")},
        {"<![CDATA[&#x0;]]>", QStringLiteral("&#x0;")},
        {"<!-- &#xFFFF; -->x<?pi &#x0;?>", QStringLiteral("x")},
        {"x&x5;y", QStringLiteral("xy")},
        {"a&x0;b&xFFFF;c", QStringLiteral("abc")},
        {"&#x41;&x41;&#66;", QStringLiteral("AB")},
        {"p&q31;r", QStringLiteral("pr")},
        {"&lt;&x5;&gt;", QStringLiteral("<>")},
    };
    for (const Case &c : cases) {
        for (const auto rule : {TMyXmlBase::TNonXmlChars::Refuse, TMyXmlBase::TNonXmlChars::Replace}) {
            TNamed record;
            ASSERT_TRUE(record.unSerializeText("<named id='&#x1F600;'><name>" + c.body + "</name></named>", rule))
                << c.body.constData();
            EXPECT_EQ(record.name, c.name) << c.body.constData();
            EXPECT_EQ(record.fId, fromUtf8("\xF0\x9F\x98\x80"));
        }
    }
    // A raw control is refused in a comment too: XML carries it nowhere.
    TNamed peer;
    EXPECT_FALSE(peer.unSerializeText("<named><!--\x01--><name>n</name></named>",
                                      TMyXmlBase::TNonXmlChars::Refuse));
}

TEST(XmlChars, OwnTextIsWrittenWithReplacementInPlace)
{
    TNamed record;
    record.fId = QStringLiteral("{") + QChar(0xFFFE) + QStringLiteral("}");
    record.name = QStringLiteral("a") + QChar(0) + QChar(0x1) + QChar(0xFFFF) + QChar(0xDC00) + QStringLiteral("b")
                  + QChar(0xD800);
    QByteArray out;
    ASSERT_TRUE(record.serialize(out));
    EXPECT_TRUE(out.contains(" id=\"{\xEF\xBF\xBD}\"")) << out.constData();
    EXPECT_TRUE(out.contains("<name>a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD</name>"))
        << out.constData();
    // The record itself keeps what it holds: only its text is mended.
    EXPECT_EQ(record.name.size(), 7);

    TNamed back;
    ASSERT_TRUE(back.unSerializeText(out, TMyXmlBase::TNonXmlChars::Refuse));
    EXPECT_EQ(back.name, QStringLiteral("a") + Fffd + Fffd + Fffd + Fffd + QStringLiteral("b") + Fffd);
}

// One random piece of text: what is written into a record and what it must
// read back as.
struct Piece
{
    QString written;
    QString read;
};

std::vector<Piece> pieceKinds()
{
    std::vector<Piece> kinds;
    auto same = [&](const QString &s) { kinds.push_back({s, s}); };
    auto bad = [&](const QString &s, const QString &r) { kinds.push_back({s, r}); };
    for (const char *s : {"a", "Z", "0", " ", "\t", "\n", "\r", "<", ">", "&", "'", "\"", ";", "]]>", "&#x0;",
                          "&amp;", "<!--", "?>", "\xC3\xA4", "\xE4\xB8\xAD", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80",
                          "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80"})
        same(fromUtf8(s));
    for (ushort c = 0; c < 0x20; ++c) {
        if (c != 0x9 && c != 0xA && c != 0xD)
            bad(QString(QChar(c)), QString(Fffd));
    }
    bad(QString(QChar(0xFFFE)), QString(Fffd));
    bad(QString(QChar(0xFFFF)), QString(Fffd));
    // A lone surrogate next to a letter, so that two pieces never join into
    // a pair.
    bad(QString(QChar(0xD800)) + QLatin1Char('x'), QString(Fffd) + QLatin1Char('x'));
    bad(QString(QChar(0xDBFF)) + QLatin1Char('x'), QString(Fffd) + QLatin1Char('x'));
    bad(QLatin1Char('y') + QString(QChar(0xDC00)), QLatin1Char('y') + QString(Fffd));
    bad(QLatin1Char('y') + QString(QChar(0xDFFF)), QLatin1Char('y') + QString(Fffd));
    return kinds;
}

Piece randomText(std::mt19937 &random, const std::vector<Piece> &kinds)
{
    Piece text;
    const int count = std::uniform_int_distribution<int>(0, 24)(random);
    for (int k = 0; k < count; ++k) {
        const Piece &p = kinds[std::uniform_int_distribution<size_t>(0, kinds.size() - 1)(random)];
        text.written += p.written;
        text.read += p.read;
    }
    // The reader drops a text of whitespace alone (it always has); such a
    // text reads as empty, which is not what this property is about.
    if (text.read.trimmed().isEmpty() && !text.read.isEmpty()) {
        text.written += QLatin1Char('.');
        text.read += QLatin1Char('.');
    }
    return text;
}

// Whatever texts a record holds, what it writes reads back as those texts
// with each character XML cannot carry replaced, and writing that again
// gives the same bytes.
TEST(XmlChars, WhatIsWrittenReadsBackAndWritesTheSameBytes)
{
    const std::vector<Piece> kinds = pieceKinds();
    std::mt19937 random(20261213);
    for (int round = 0; round < 400; ++round) {
        TBook book;
        std::vector<Piece> texts;
        auto take = [&](QString &field) {
            texts.push_back(randomText(random, kinds));
            field = texts.back().written;
        };
        take(book.fId);
        take(book.name);
        const int items = std::uniform_int_distribution<int>(0, 3)(random);
        for (int k = 0; k < items; ++k) {
            book.items.append(new TNamed);
            take(book.items.last()->fId);
            take(book.items.last()->name);
        }
        QByteArray out;
        ASSERT_TRUE(book.serialize(out));

        TBook back;
        ASSERT_TRUE(back.unSerializeText(out, TMyXmlBase::TNonXmlChars::Refuse)) << out.constData();
        QStringList read{back.fId, back.name};
        for (TNamed *item : back.items)
            read << item->fId << item->name;
        ASSERT_EQ(read.size(), int(texts.size())) << out.constData();
        for (int k = 0; k < read.size(); ++k)
            EXPECT_EQ(read[k], texts[size_t(k)].read) << "round " << round << " text " << k;

        QByteArray again;
        ASSERT_TRUE(back.serialize(again));
        EXPECT_EQ(again, out) << "round " << round;
    }
}

} // namespace
