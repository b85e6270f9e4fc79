#include "common/my_xml_base.h"

#include "common/common_log.h"
#include "common/global_const.h"
#include "common/hash_utils.h"
#include "common/secure_random.h"

#include <QBuffer>
#include <QXmlDefaultHandler>
#include <QXmlSimpleReader>

#include <typeinfo>

MyBaseClass::~MyBaseClass() = default;

void MyBaseClass::dummy()
{
    qCDebug(lcCommon) << "MyBaseClass::dummy";
}

TMyXmlBase::TMyXmlBase() : fMutex(new QRecursiveMutex) {}

TMyXmlBase::~TMyXmlBase()
{
    delete fMutex;
}

void TMyXmlBase::resetDefault()
{
    QMutexLocker locker(fMutex);
    QDomElement none;
    unSerializeFromNode(none);
}

void TMyXmlBase::assign(TMyXmlBase &other)
{
    if (typeid(*this) != typeid(other))
        return;
    // Each side locks only itself, in turn, so two records assigned to each
    // other from two threads cannot deadlock.
    QByteArray bytes;
    if (!other.serialize(bytes))
        return;
    unSerialize(bytes);
}

namespace {

// XML 1.0's Char production, by code point.
bool isXmlChar(uint cp)
{
    if (cp < 0x20)
        return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return false;
    return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// Every text and attribute value in the tree, with what XML cannot carry
// replaced: whatever a record holds, what it writes reads back.
void replaceNonXmlChars(QDomNode parent)
{
    for (QDomNode node = parent.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            QDomNamedNodeMap attributes = node.attributes();
            for (int k = 0; k < attributes.count(); ++k) {
                QDomAttr attribute = attributes.item(k).toAttr();
                const QString value = attribute.value();
                const QString clean = TMyXmlBase::withXmlCharsOnly(value);
                if (clean.constData() != value.constData())
                    attribute.setValue(clean);
            }
            replaceNonXmlChars(node);
        } else if (node.isCharacterData()) {
            QDomCharacterData data = node.toCharacterData();
            const QString value = data.data();
            const QString clean = TMyXmlBase::withXmlCharsOnly(value);
            if (clean.constData() != value.constData())
                data.setData(clean);
        } else if (node.isProcessingInstruction()) {
            QDomProcessingInstruction instruction = node.toProcessingInstruction();
            const QString value = instruction.data();
            const QString clean = TMyXmlBase::withXmlCharsOnly(value);
            if (clean.constData() != value.constData())
                instruction.setData(clean);
        }
    }
}

} // namespace

QString TMyXmlBase::withXmlCharsOnly(const QString &text)
{
    QString out;
    bool changed = false;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        const bool pair = c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate();
        const bool fits = pair || isXmlChar(c.unicode());
        if (!fits && !changed) {
            out = text.left(i);
            out.reserve(n);
            changed = true;
        }
        if (changed) {
            if (!fits)
                out.append(QChar(QChar::ReplacementCharacter));
            else if (pair)
                out.append(text.midRef(i, 2));
            else
                out.append(c);
        }
        if (pair)
            ++i;
    }
    return changed ? out : text;
}

bool TMyXmlBase::serialize(QByteArray &out)
{
    if (fXmlRootName.isEmpty())
        qCDebug(lcCommon) << "Warning! XmlRootName is empty.";
    const QString skeleton = QStringLiteral("<?xml version='1.0'?><") + fXmlRootName
                             + QStringLiteral(" version='") + QString::number(XmlFormatVersion)
                             + QStringLiteral("'></") + fXmlRootName + QStringLiteral(">");
    QDomDocument doc;
    if (!doc.setContent(skeleton))
        return false;
    QDomElement root = doc.documentElement();
    {
        QMutexLocker locker(fMutex);
        serializeToNode(root);
    }
    replaceNonXmlChars(doc);
    // Qt compiles a regular expression on every save of a document that
    // holds an XML declaration (to look for an encoding), which costs ten
    // times the rest of a small record. The declaration is written here
    // instead; the bytes are the same.
    QDomNode first = doc.firstChild();
    if (first.isProcessingInstruction()) {
        doc.removeChild(first);
        out = QByteArray("<?xml version='1.0'?>\n") + doc.toByteArray(1);
    } else {
        out = doc.toByteArray(1);
    }
    return true;
}

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past
// U+10FFFF; and, unless nulAllowed, no zero byte (which no XML text may hold,
// and which any UTF-16 or UTF-32 text of markup carries).
bool isStrictUtf8(const QByteArray &text, bool nulAllowed)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.constData());
    const int n = text.size();
    int i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c == 0 && !nulAllowed)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        unsigned int lowest = 0;
        unsigned int cp = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            lowest = 0x80;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            lowest = 0x800;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            lowest = 0x10000;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n)
            return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// The XML declaration may name the text's encoding, and the parser decodes
// the rest by that name. Records are always written as UTF-8, and the byte
// scan below is only true to what the parser reads when the text is UTF-8:
// any other declared encoding is refused.
bool declaresOnlyUtf8(const QByteArray &text)
{
    int start = 0;
    if (text.startsWith("\xEF\xBB\xBF"))
        start = 3;
    if (text.mid(start, 5).toLower() != "<?xml")
        return true;
    const int end = text.indexOf("?>", start);
    const QByteArray declaration = (end < 0 ? text.mid(start) : text.mid(start, end - start)).toLower();
    const int at = declaration.indexOf("encoding");
    if (at < 0)
        return true;
    int i = at + 8;
    auto skipSpace = [&] {
        while (i < declaration.size() && QByteArray(" \t\r\n").contains(declaration.at(i)))
            ++i;
    };
    skipSpace();
    if (i >= declaration.size() || declaration.at(i) != '=')
        return false;
    ++i;
    skipSpace();
    if (i >= declaration.size() || (declaration.at(i) != '"' && declaration.at(i) != '\''))
        return false;
    const char quote = declaration.at(i++);
    const int close = declaration.indexOf(quote, i);
    if (close < 0)
        return false;
    const QByteArray name = declaration.mid(i, close - i);
    return name == "utf-8" || name == "utf8";
}

// Just past the first end at or after from; the text's end when none comes.
int skipPast(const QByteArray &text, int from, const char *end)
{
    const int at = text.indexOf(end, from);
    return at < 0 ? text.size() : at + static_cast<int>(qstrlen(end));
}

bool startsAt(const QByteArray &text, int i, const char *word)
{
    const int len = static_cast<int>(qstrlen(word));
    return i + len <= text.size() && qstrncmp(text.constData() + i, word, static_cast<uint>(len)) == 0;
}

// Past a comment, CDATA section or processing instruction that opens at i
// (the text's end when it never closes), or -1 when none opens there: no
// element, attribute or reference stands inside one.
int pastOpaqueSection(const QByteArray &text, int i)
{
    if (startsAt(text, i, "<!--"))
        return skipPast(text, i + 4, "-->");
    if (startsAt(text, i, "<![CDATA["))
        return skipPast(text, i + 9, "]]>");
    if (startsAt(text, i, "<?"))
        return skipPast(text, i + 2, "?>");
    return -1;
}

// One linear pass over the raw bytes that bounds what the DOM parser may
// build: nesting depth, node count and attributes per element, and no
// document type declaration (records never carry one, and refusing it keeps
// entity expansion out). The text is UTF-8 (checked first), where every
// byte of markup is the character the parser reads, so on any prefix that
// the XML parser accepts this lexical view agrees with the real structure
// and a text that passes here cannot make the parser build more than the
// bounds allow.
bool lexicallyBounded(const QByteArray &text, int maxDepth, int maxNodes, int maxAttributes)
{
    const int n = text.size();
    const char *t = text.constData();
    int depth = 0;
    int nodes = 0;
    int i = 0;
    while (i < n) {
        if (t[i] != '<') {
            // A run of character data is one text node.
            const int next = text.indexOf('<', i);
            i = next < 0 ? n : next;
            if (++nodes > maxNodes)
                return false;
            continue;
        }
        const int past = pastOpaqueSection(text, i);
        if (past >= 0) {
            i = past;
        } else if (startsAt(text, i, "<!")) {
            return false; // document type declaration
        } else if (startsAt(text, i, "</")) {
            i = skipPast(text, i + 2, ">");
            if (--depth < 0)
                return false; // an end tag that closes nothing
            continue;
        } else {
            char quote = 0;
            int attributes = 0;
            bool selfClosing = false;
            for (++i; i < n; ++i) {
                const char c = t[i];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++attributes > maxAttributes)
                        return false;
                } else if (c == '>') {
                    selfClosing = t[i - 1] == '/';
                    ++i;
                    break;
                }
            }
            nodes += attributes;
            // A self-closing element is one level deeper for as long as it
            // lasts, like any other.
            if (depth + 1 > maxDepth)
                return false;
            if (!selfClosing)
                ++depth;
        }
        if (++nodes > maxNodes)
            return false;
    }
    return true;
}

// A copy of a text made only once the first edit comes: most texts need none.
class TLazyEdit
{
public:
    explicit TLazyEdit(const QByteArray &source) : fSource(source) {}

    // The bytes [from, to) become with.
    void replace(int from, int to, const QByteArray &with)
    {
        fOut.append(fSource.constData() + fCopied, from - fCopied);
        fOut.append(with);
        fCopied = to;
        fChanged = true;
    }

    QByteArray result()
    {
        if (!fChanged)
            return fSource;
        fOut.append(fSource.constData() + fCopied, fSource.size() - fCopied);
        return fOut;
    }

private:
    const QByteArray &fSource;
    QByteArray fOut;
    int fCopied = 0;
    bool fChanged = false;
};

const char *const ReplacementUtf8 = "\xEF\xBF\xBD";
const char *const ReplacementReference = "&#xFFFD;";

QByteArray utf8Of(uint cp)
{
    const char32_t one = static_cast<char32_t>(cp);
    return QString::fromUcs4(&one, 1).toUtf8();
}

// Raw characters XML cannot carry, anywhere in a UTF-8 text (checked to be
// strict UTF-8 before, so lone surrogates are already out): C0 controls (the
// zero byte among them, where the rule lets it through) and U+FFFE, U+FFFF
// (EF BF BE, EF BF BF).
bool editRawNonXmlChars(const QByteArray &text, bool replace, QByteArray &out)
{
    TLazyEdit edit(text);
    const auto *p = reinterpret_cast<const unsigned char *>(text.constData());
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        int length = 0;
        if (c < 0x20 && !isXmlChar(c))
            length = 1;
        else if (c == 0xEF && i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF))
            length = 3;
        if (length == 0)
            continue;
        if (!replace)
            return false;
        edit.replace(i, i + length, ReplacementUtf8);
        i += length - 1;
    }
    out = edit.result();
    return true;
}

// A character reference at t[at] ("&#" digits ";" or "&#x" hex digits ";",
// the only forms the parser takes): its end and code point, saturated just
// past U+10FFFF so that no length of digits overflows. Any other "&" opens an
// entity reference, which the parser reads its own way (an undefined one
// reads as nothing).
bool readCharReference(const char *t, int n, int at, int *end, uint *cp)
{
    if (at + 1 >= n || t[at + 1] != '#')
        return false;
    int i = at + 2;
    const bool hex = i < n && t[i] == 'x';
    if (hex)
        ++i;
    const int digitsFrom = i;
    uint value = 0;
    for (; i < n; ++i) {
        const char c = t[i];
        uint digit = 0;
        if (c >= '0' && c <= '9')
            digit = uint(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = uint(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = uint(c - 'A' + 10);
        else
            break;
        value = qMin<uint>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (i == digitsFrom || i >= n || t[i] != ';')
        return false;
    *end = i + 1;
    *cp = value;
    return true;
}

// Character references stand in character data and attribute values only
// (a comment, CDATA section or processing instruction holds none). One to
// a character XML cannot carry makes the text unparsable or becomes
// "&#xFFFD;"; one past U+FFFF is written out as the character itself,
// because the DOM parser keeps only the low 16 bits of a reference (it would
// read "&#x10000;" as a zero).
bool editCharReferences(const QByteArray &text, bool replace, QByteArray &out)
{
    TLazyEdit edit(text);
    const int n = text.size();
    const char *t = text.constData();
    bool inTag = false;
    char quote = 0;
    int i = 0;
    while (i < n) {
        const char c = t[i];
        if (inTag && quote == 0) {
            if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                inTag = false;
            ++i;
            continue;
        }
        if (inTag && c == quote) {
            quote = 0;
            ++i;
            continue;
        }
        if (!inTag && c == '<') {
            const int past = pastOpaqueSection(text, i);
            if (past >= 0) {
                i = past;
            } else {
                inTag = true;
                ++i;
            }
            continue;
        }
        int end = 0;
        uint cp = 0;
        if (c == '&' && readCharReference(t, n, i, &end, &cp)) {
            if (!isXmlChar(cp)) {
                if (!replace)
                    return false;
                edit.replace(i, end, ReplacementReference);
            } else if (cp > 0xFFFF) {
                edit.replace(i, end, utf8Of(cp));
            }
            i = end;
            continue;
        }
        ++i;
    }
    out = edit.result();
    return true;
}

// The text that the XML parser may be given, after the byte scans that
// keep hostile input from it; false when they refuse it. A text that needs
// no edit comes back shared, not copied.
bool checkedForParser(const QByteArray &text, TMyXmlBase::TNonXmlChars rule, QByteArray &checked)
{
    if (text.isEmpty())
        return false;
    const bool replace = rule == TMyXmlBase::TNonXmlChars::Replace;
    // A zero byte reads as U+FFFD by the replacing rule like any control,
    // but a text in UTF-16 or UTF-32 has one among its first four bytes
    // (those XML's own encoding detection reads): no record of ours.
    if (replace && text.left(4).contains('\0'))
        return false;
    if (!isStrictUtf8(text, replace) || !declaresOnlyUtf8(text))
        return false;
    QByteArray rawChecked;
    if (!editRawNonXmlChars(text, replace, rawChecked) || !editCharReferences(rawChecked, replace, checked))
        return false;
    return lexicallyBounded(checked, TMyXmlBase::MaxXmlDepth, TMyXmlBase::MaxXmlNodes,
                            TMyXmlBase::MaxXmlAttributesPerElement);
}

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

// The events of the SAX parser that QDomDocument::setContent runs, passed on
// to a scan. It refuses what the document builder refuses (character data
// outside the root element, an end with no element open) and nothing more,
// so a scan accepts exactly the texts the document builder accepts.
class TScanHandler : public QXmlDefaultHandler
{
public:
    explicit TScanHandler(TMyXmlBase::TXmlScan &scan) : fScan(scan) {}

    bool startElement(const QString &, const QString &, const QString &qName,
                      const QXmlAttributes &) override
    {
        ++fDepth;
        fScan.startElement(qName);
        return true;
    }
    bool endElement(const QString &, const QString &, const QString &) override
    {
        if (fDepth == 0)
            return false;
        --fDepth;
        fScan.endElement();
        return true;
    }
    bool characters(const QString &text) override
    {
        if (fDepth == 0)
            return false;
        fScan.characters(text);
        return true;
    }
    bool endDocument() override { return fDepth == 0; }
    bool fatalError(const QXmlParseException &) override { return false; }

private:
    TMyXmlBase::TXmlScan &fScan;
    int fDepth = 0;
};

// The relay answer is accepted exactly where the record reader accepts it
// only because the record reader (QDomDocument) builds its document with this
// same SAX reader in Qt 5; Qt 6 builds it with QXmlStreamReader, which
// accepts other texts.
static_assert(QT_VERSION_MAJOR == 5, "the scan must use the parser that QDomDocument::setContent uses");

// The reader set up as QDomDocument::setContent sets up its own (no
// namespace processing, prefixed names kept, whitespace-only texts not
// reported), reading text in chunks through an input source over it.
bool parseWithHandler(const QByteArray &text, QXmlDefaultHandler &handler)
{
    QBuffer buffer;
    buffer.setData(text);
    QXmlInputSource source(&buffer);
    QXmlSimpleReader reader;
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespaces"), false);
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespace-prefixes"), true);
    reader.setFeature(QStringLiteral("http://trolltech.com/xml/features/report-whitespace-only-CharData"),
                      false);
    reader.setContentHandler(&handler);
    reader.setErrorHandler(&handler);
    reader.setLexicalHandler(&handler);
    reader.setDeclHandler(&handler);
    reader.setDTDHandler(&handler);
    return reader.parse(&source);
}

QT_WARNING_POP

} // namespace

bool TMyXmlBase::parseBounded(const QByteArray &text, QDomDocument &doc, TNonXmlChars rule)
{
    QByteArray checked;
    if (!checkedForParser(text, rule, checked))
        return false;
    return doc.setContent(checked);
}

bool TMyXmlBase::scanBounded(const QByteArray &text, TXmlScan &scan, TNonXmlChars rule)
{
    QByteArray checked;
    if (!checkedForParser(text, rule, checked))
        return false;
    TScanHandler handler(scan);
    return parseWithHandler(checked, handler);
}

bool TMyXmlBase::unSerialize(const QByteArray &in)
{
    unSerializeText(in, TNonXmlChars::Refuse);
    return true;
}

bool TMyXmlBase::unSerializeText(const QByteArray &in, TNonXmlChars rule)
{
    QDomDocument doc;
    QDomElement element;
    if (parseBounded(in, doc, rule))
        element = doc.documentElement();
    const bool parsed = !element.isNull();
    if (!parsed) {
        // A text that does not parse reads as one without elements.
        element = doc.createElement(QStringLiteral("Temp document"));
    }
    QMutexLocker locker(fMutex);
    unSerializeFromNode(element);
    return parsed;
}

QString TMyXmlBase::serializeToBase64()
{
    QByteArray bytes;
    if (!serialize(bytes))
        return QString();
    return THashUtils::DataToBase64(bytes);
}

bool TMyXmlBase::unSerializeFromBase64(const QString &text)
{
    return unSerialize(THashUtils::Base64ToData(text));
}

void TMyXmlBase::serializeToParentNode(QDomElement &parent)
{
    QDomElement element = appendUniqueTag(parent, fXmlRootName);
    QMutexLocker locker(fMutex);
    serializeToNode(element);
}

void TMyXmlBase::unSerializeFromParentNode(QDomElement &parent)
{
    QDomElement element = parent.firstChildElement(fXmlRootName);
    if (element.isNull())
        return;
    QMutexLocker locker(fMutex);
    unSerializeFromNode(element);
}

QDomElement TMyXmlBase::appendUniqueTag(QDomElement &parent, QString name)
{
    QDomElement element = parent.firstChildElement(name);
    if (!element.isNull()) {
        while (element.hasChildNodes())
            element.removeChild(element.firstChild());
        return element;
    }
    element = parent.ownerDocument().createElement(name);
    parent.appendChild(element);
    return element;
}

void TMyXmlBase::writeStringNodeValue(QDomElement &parent, QString name, QString value)
{
    QDomElement element = appendUniqueTag(parent, name);
    element.appendChild(parent.ownerDocument().createTextNode(value));
}

QString TMyXmlBase::readStringNodeValue(QDomElement &parent, QString name, QString defaultValue)
{
    const QDomElement element = parent.firstChildElement(name);
    if (element.isNull())
        return defaultValue;
    return element.text();
}

void TMyXmlBase::writeBoolNodeValue(QDomElement &parent, QString name, bool value)
{
    writeStringNodeValue(parent, name, value ? GlobalConst::sTrue : GlobalConst::sFalse);
}

bool TMyXmlBase::readBoolNodeValue(QDomElement &parent, QString name, bool defaultValue)
{
    const QString text = readStringNodeValue(parent, name, QString());
    if (text == GlobalConst::sTrue)
        return true;
    if (text == GlobalConst::sFalse)
        return false;
    return defaultValue;
}

namespace {
// The element's decimal text as T, or defaultValue when it is missing, empty
// or does not parse.
template <typename T, typename Parse>
T parsedOr(const QString &text, T defaultValue, Parse parse)
{
    if (text.isEmpty())
        return defaultValue;
    bool ok = false;
    const T value = parse(text, &ok);
    return ok ? value : defaultValue;
}
} // namespace

void TMyXmlBase::writeInt32NodeValue(QDomElement &parent, QString name, int value)
{
    writeStringNodeValue(parent, name, QString::number(value));
}

int TMyXmlBase::readInt32NodeValue(QDomElement &parent, QString name, int defaultValue)
{
    return parsedOr(readStringNodeValue(parent, name, QString()), defaultValue,
                    [](const QString &t, bool *ok) { return t.toInt(ok, 10); });
}

void TMyXmlBase::writeUInt32NodeValue(QDomElement &parent, QString name, unsigned int value)
{
    writeStringNodeValue(parent, name, QString::number(value));
}

unsigned int TMyXmlBase::readUInt32NodeValue(QDomElement &parent, QString name,
                                             unsigned int defaultValue)
{
    return parsedOr(readStringNodeValue(parent, name, QString()), defaultValue,
                    [](const QString &t, bool *ok) { return t.toUInt(ok, 10); });
}

void TMyXmlBase::writeInt64NodeValue(QDomElement &parent, QString name, qint64 value)
{
    writeStringNodeValue(parent, name, QString::number(value));
}

qint64 TMyXmlBase::readInt64NodeValue(QDomElement &parent, QString name, qint64 defaultValue)
{
    return parsedOr(readStringNodeValue(parent, name, QString()), defaultValue,
                    [](const QString &t, bool *ok) { return t.toLongLong(ok, 10); });
}

void TMyXmlBase::writeDataNodeValue(QDomElement &parent, QString name, const QByteArray &value)
{
    writeStringNodeValue(parent, name, THashUtils::DataToBase64(value));
}

QByteArray TMyXmlBase::readDataNodeValue(QDomElement &parent, QString name)
{
    return THashUtils::Base64ToData(readStringNodeValue(parent, name, QString()));
}

TMyXmlBaseWithId::TMyXmlBaseWithId() : fId(TSecureRandom::uuidText()) {}

TMyXmlBaseWithId::~TMyXmlBaseWithId() = default;

void TMyXmlBaseWithId::serializeToNode(QDomElement &element)
{
    element.setAttribute(QStringLiteral("id"), fId);
}

void TMyXmlBaseWithId::unSerializeFromNode(QDomElement &element)
{
    fId = element.attribute(QStringLiteral("id"), QString());
}
