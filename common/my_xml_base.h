#pragma once
// Base of every record that is stored or sent: one XML text form per record,
// typed helpers that write and read one field as one child element, nesting of
// records and lists of records, and a recursive mutex held during every
// (un)serialisation so a field is never read half-written.

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QString>

class MyBaseClass
{
public:
    virtual ~MyBaseClass();
    virtual void dummy();
};

class TMyXmlBase : public MyBaseClass
{
public:
    // Build number written as the root's "version" attribute, whatever
    // version the record itself describes.
    static constexpr int XmlFormatVersion = 70511;
    // A text nested deeper than this reads as unparsable.
    static constexpr int MaxXmlDepth = 32;
    // A text with more nodes (elements, attributes, texts, comments) than
    // this reads as unparsable too: the DOM costs some hundred bytes per node,
    // so a 10 MiB text of tiny elements would otherwise take gigabytes. Real
    // records (the settings file with a long user list included) stay far
    // below it.
    static constexpr int MaxXmlNodes = 100000;
    // Attributes of one element; checked before the XML parser sees the text,
    // because a duplicate-attribute check is quadratic.
    static constexpr int MaxXmlAttributesPerElement = 256;

    // What a reader does with a character XML 1.0 cannot carry (a C0 control
    // other than tab, line feed and carriage return; U+FFFE, U+FFFF; a lone
    // surrogate), met raw or as a character reference. The DOM parser takes
    // such references, and our own writer would then write a text that no
    // reader accepts, so none of them ever reaches a record.
    enum class TNonXmlChars {
        Refuse,  // the text is unparsable: every record a peer sends
        Replace, // each reads as U+FFFD: the settings file, which must stay readable
    };

    TMyXmlBase();
    ~TMyXmlBase() override;
    TMyXmlBase(const TMyXmlBase &) = delete;
    TMyXmlBase &operator=(const TMyXmlBase &) = delete;

    virtual void resetDefault();
    virtual void assign(TMyXmlBase &other);
    virtual bool serialize(QByteArray &out);
    virtual bool unSerialize(const QByteArray &in);
    // As unSerialize, by the given rule; false when the text did not parse
    // (every field then reads its default).
    bool unSerializeText(const QByteArray &in, TNonXmlChars rule);
    virtual QString serializeToBase64();
    virtual bool unSerializeFromBase64(const QString &text);
    virtual void serializeToNode(QDomElement &element) = 0;
    virtual void unSerializeFromNode(QDomElement &element) = 0;
    virtual void serializeToParentNode(QDomElement &parent);
    virtual void unSerializeFromParentNode(QDomElement &parent);
    virtual void writeStringNodeValue(QDomElement &parent, QString name, QString value);
    virtual QString readStringNodeValue(QDomElement &parent, QString name, QString defaultValue);
    virtual void writeBoolNodeValue(QDomElement &parent, QString name, bool value);
    virtual bool readBoolNodeValue(QDomElement &parent, QString name, bool defaultValue);
    virtual void writeInt32NodeValue(QDomElement &parent, QString name, int value);
    virtual int readInt32NodeValue(QDomElement &parent, QString name, int defaultValue);
    virtual void writeUInt32NodeValue(QDomElement &parent, QString name, unsigned int value);
    virtual unsigned int readUInt32NodeValue(QDomElement &parent, QString name,
                                             unsigned int defaultValue);
    virtual void writeInt64NodeValue(QDomElement &parent, QString name, qint64 value);
    virtual qint64 readInt64NodeValue(QDomElement &parent, QString name, qint64 defaultValue);
    virtual void writeDataNodeValue(QDomElement &parent, QString name, const QByteArray &value);
    virtual QByteArray readDataNodeValue(QDomElement &parent, QString name);

    // The first child element of parent named name, emptied of its child
    // nodes (attributes stay); a new last child when there is none.
    static QDomElement appendUniqueTag(QDomElement &parent, QString name);

    // Parses text into doc when it is well-formed UTF-8 (records are always
    // written so; a byte-order mark or declared encoding of any other kind,
    // a zero byte or a malformed sequence is refused), carries no document
    // type declaration, nests at most MaxXmlDepth elements (self-closing
    // ones included), holds at most MaxXmlNodes nodes and holds no character
    // XML cannot carry (or has each replaced, as rule says). Linear scans of
    // the bytes check this first, so hostile input never reaches the DOM
    // builder.
    static bool parseBounded(const QByteArray &text, QDomDocument &doc,
                             TNonXmlChars rule = TNonXmlChars::Refuse);

    // What a streaming read of a text reports, in document order: the
    // elements as they open and close and the character data (texts and
    // CDATA sections) inside them, exactly the nodes parseBounded's document
    // would hold.
    class TXmlScan
    {
    public:
        virtual ~TXmlScan() = default;
        virtual void startElement(const QString &name) = 0;
        virtual void endElement() = 0;
        virtual void characters(const QString &text) = 0;
    };
    // Reads text to its end with the same checks and the same parser as
    // parseBounded, without building a document, so that a reader who needs
    // a few fields of a large text holds little more than the text itself:
    // true exactly when parseBounded would accept it.
    static bool scanBounded(const QByteArray &text, TXmlScan &scan,
                            TNonXmlChars rule = TNonXmlChars::Refuse);

    // text with every character XML 1.0 cannot carry replaced by U+FFFD
    // (the same string when it holds none).
    static QString withXmlCharsOnly(const QString &text);

    // Writes every item of list, each locked in turn, as elements named by
    // the item's root name inside the unique container element tag.
    template <typename T>
    void saveList(QString tag, QList<T *> &list, QDomElement &parent)
    {
        QDomElement container = appendUniqueTag(parent, tag);
        for (T *item : list) {
            QMutexLocker locker(item->fMutex);
            QDomElement element = container.ownerDocument().createElement(item->fXmlRootName);
            container.appendChild(element);
            item->serializeToNode(element);
        }
    }

    // Appends (never clears) one new T per child of the container tag that is
    // named by T's root name, in document order; other children are skipped.
    template <typename T>
    void loadList(QString tag, QList<T *> &list, QDomElement &parent)
    {
        QDomElement container = parent.firstChildElement(tag);
        if (container.isNull())
            return;
        const QString itemName = T().fXmlRootName;
        for (QDomElement e = container.firstChildElement(itemName); !e.isNull();
             e = e.nextSiblingElement(itemName)) {
            T *item = new T;
            {
                QMutexLocker locker(item->fMutex);
                item->unSerializeFromNode(e);
            }
            list.append(item);
        }
    }

    QString fXmlRootName;
    // The record mutex: recursive, owned, never shared. Lock it as
    // QMutexLocker locker(fMutex).
    QRecursiveMutex *fMutex;
};

// A record with an identity: a random braced UUID, kept in the attribute "id".
class TMyXmlBaseWithId : public TMyXmlBase
{
public:
    TMyXmlBaseWithId();
    ~TMyXmlBaseWithId() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    QString fId;
};
