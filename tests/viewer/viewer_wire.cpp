/*
 * Encodes and decodes the byte forms the test Viewer exchanges with the host: fixed-width
 * integers, opening words and session lines, UTF-16LE text and BOM-marked string lists, encrypted
 * blobs, zlib and zstd bodies, and the XML records. The pieces stack: commandBlock wraps
 * stringList, which uses utf16le; encryptBlob and decryptBlob wrap the private aes helper around
 * OpenSSL's AES-256-CBC; the record writers share flatRecordXml's layout, and the readers walk the
 * text with QXmlStreamReader. Decoders report bad input by returning false, 0 or an empty value.
 */
#include "viewer_wire.h"

#include <QTextStream>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>

namespace kolvo::viewer::wire {

QByteArray int32BE(qint32 v)
{
    const quint32 u = static_cast<quint32>(v);
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xFF);
    return b;
}

QByteArray int32LE(qint32 v)
{
    const quint32 u = static_cast<quint32>(v);
    QByteArray b(4, '\0');
    // The least significant byte comes first: 70511 (0x0001136F) gives 6F 13 01 00.
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return b;
}

QByteArray int64LE(qint64 v)
{
    const quint64 u = static_cast<quint64>(v);
    QByteArray b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return b;
}

qint32 readInt32BE(const QByteArray &b, int at)
{
    quint32 u = 0;
    for (int i = 0; i < 4; ++i)
        u = (u << 8) | static_cast<quint8>(b.at(at + i));
    return static_cast<qint32>(u);
}

qint32 readInt32LE(const QByteArray &b, int at)
{
    quint32 u = 0;
    // The loop runs from the highest byte down, so each shift moves earlier bytes up and byte at+0
    // ends lowest.
    for (int i = 3; i >= 0; --i)
        u = (u << 8) | static_cast<quint8>(b.at(at + i));
    return static_cast<qint32>(u);
}

qint64 readInt64LE(const QByteArray &b, int at)
{
    quint64 u = 0;
    for (int i = 7; i >= 0; --i)
        u = (u << 8) | static_cast<quint8>(b.at(at + i));
    // The cast back restores negatives: FE FF FF FF FF FF FF FF reads as -2.
    return static_cast<qint64>(u);
}

QByteArray openingWords(quint32 first, qint32 second, qint32 kind)
{
    return int32BE(static_cast<qint32>(first)) + int32BE(second) + int32BE(kind);
}

QByteArray sessionLine(const QString &sessionId)
{
    return sessionId.toUtf8() + QByteArrayLiteral("\r\n");
}

QByteArray utf16le(const QString &text)
{
    QByteArray b;
    b.reserve(text.size() * 2);
    // Each QChar is one UTF-16 code unit, so a character outside the BMP is written as its two
    // surrogate units.
    for (QChar c : text) {
        const ushort u = c.unicode();
        b.append(static_cast<char>(u & 0xFF));
        b.append(static_cast<char>(u >> 8));
    }
    return b;
}

QString fromUtf16le(const QByteArray &bytes)
{
    QString s;
    // Bytes are taken in pairs, low byte first; an odd trailing byte is dropped.
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        s.append(QChar(static_cast<ushort>(static_cast<quint8>(bytes[i]) | (static_cast<quint8>(bytes[i + 1]) << 8))));
    return s;
}

namespace {
struct CtxFree
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

bool aes(bool encrypt, const QByteArray &key, const QByteArray &iv, const QByteArray &in, QByteArray &out)
{
    // Only a 32-byte key and a 16-byte IV are accepted.
    if (key.size() != 32 || iv.size() != 16)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *v = reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
        return false;
    // CBC with padding adds at most one 16-byte block on encryption, so in + 32 is enough room;
    // the exact size is set after Final.
    out.resize(in.size() + 32);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n1,
                         reinterpret_cast<const unsigned char *>(in.constData()), in.size()) != 1)
        return false;
    // Final writes the padding block when encrypting, and checks and strips it when decrypting; a
    // wrong key or damaged blob usually fails here.
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n1, &n2) != 1)
        return false;
    out.resize(n1 + n2);
    return true;
}
} // namespace

QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    if (n > 0)
        RAND_bytes(reinterpret_cast<unsigned char *>(b.data()), n);
    return b;
}

bool encryptBlob(const QByteArray &key, const QByteArray &plain, QByteArray &blob)
{
    const QByteArray iv = randomBytes(16);
    QByteArray cipher;
    // An empty plain text skips the cipher, giving a 20-byte blob of header and IV only;
    // decryptBlob rejects such a blob.
    if (!plain.isEmpty() && !aes(true, key, iv, plain, cipher))
        return false;
    // Layout: build number as int32 LE, a fresh random IV, then the cipher text. The random IV
    // makes two blobs of the same text differ.
    blob = int32LE(BuildNumber) + iv + cipher;
    return true;
}

bool decryptBlob(const QByteArray &key, const QByteArray &blob, QByteArray &plain)
{
    if (blob.size() <= 20)
        return false;
    // Bytes 4..19 are the IV and the rest is cipher; the header word is not checked.
    return aes(false, key, blob.mid(4, 16), blob.mid(20), plain);
}

QByteArray stringList(const QStringList &list)
{
    // An empty list gives empty bytes, with no BOM.
    if (list.isEmpty())
        return {};
    QString text;
    for (const QString &s : list)
        text += s + QStringLiteral("\r\n");
    // Example: {"a", ""} becomes "a\r\n\r\n", encoded as FF FE 61 00 0D 00 0A 00 0D 00 0A 00.
    return QByteArray("\xFF\xFE", 2) + utf16le(text);
}

QStringList parseStringList(const QByteArray &block)
{
    QStringList list;
    if (block.isEmpty())
        return list;
    QString text;
    // With the BOM the text is decoded as UTF-16LE; without it, as UTF-8.
    if (block.startsWith(QByteArray("\xFF\xFE", 2)))
        text = fromUtf16le(block.mid(2));
    else
        text = QString::fromUtf8(block);
    QTextStream in(&text);
    // readLine strips each line end, so the final CR LF adds no extra empty entry: "a\r\n\r\n"
    // reads as "a" and "".
    while (!in.atEnd())
        list.append(in.readLine());
    return list;
}

bool zlibCompress(const QByteArray &in, QByteArray &out)
{
    // compressBound gives zlib's worst-case output, so compress2 never runs out of room; out is
    // then cut to the real size.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    out.resize(static_cast<int>(size));
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(in.constData()),
                  static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    out.resize(static_cast<int>(size));
    return true;
}

bool zlibDecompress(const QByteArray &in, QByteArray &out, qint64 maxOut)
{
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        return false;
    out.clear();
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    s.avail_in = static_cast<uInt>(in.size());
    char chunk[16384];
    int rc = Z_OK;
    // Inflates in 16 KiB chunks until the stream ends, stopping early on an error, on a round with
    // no output before the end (truncated input), or once the output passes maxOut.
    while (rc != Z_STREAM_END) {
        s.next_out = reinterpret_cast<Bytef *>(chunk);
        s.avail_out = sizeof(chunk);
        rc = inflate(&s, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const int got = static_cast<int>(sizeof(chunk) - s.avail_out);
        if (got == 0 && rc != Z_STREAM_END)
            break;
        out.append(chunk, got);
        if (out.size() > maxOut)
            break;
    }
    inflateEnd(&s);
    // Succeeds only for a complete stream within the cap: 100000 zeros pass with maxOut 100000 and
    // fail with 99999.
    return rc == Z_STREAM_END && out.size() <= maxOut;
}

bool zstdCompress(const QByteArray &in, QByteArray &out)
{
    out.resize(static_cast<int>(ZSTD_compressBound(static_cast<size_t>(in.size()))));
    const size_t n = ZSTD_compress(out.data(), static_cast<size_t>(out.size()), in.constData(),
                                   static_cast<size_t>(in.size()), 3);
    if (ZSTD_isError(n))
        return false;
    out.resize(static_cast<int>(n));
    return true;
}

bool zstdDecompress(const QByteArray &in, QByteArray &out, qint64 maxOut)
{
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx)
        return false;
    out.clear();
    ZSTD_inBuffer input{in.constData(), static_cast<size_t>(in.size()), 0};
    char chunk[65536];
    for (;;) {
        ZSTD_outBuffer output{chunk, sizeof(chunk), 0};
        const size_t rc = ZSTD_decompressStream(ctx.get(), &output, &input);
        if (ZSTD_isError(rc))
            return false;
        out.append(chunk, static_cast<int>(output.pos));
        if (out.size() > maxOut)
            return false;
        // A return of 0 means the frame is complete and flushed; any input after the first frame
        // is not read.
        if (rc == 0)
            return true;
        // No output and no input left means the frame is cut short.
        if (output.pos == 0 && input.pos == input.size)
            return false;
    }
}

QByteArray flatRecordXml(const QString &root, const QList<QPair<QString, QString>> &elements)
{
    QByteArray body;
    QXmlStreamWriter w(&body);
    // An indent of one blank puts each element on its own line under the root.
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(1);
    w.writeStartElement(root);
    w.writeAttribute(QStringLiteral("version"), QString::number(BuildNumber));
    for (const auto &e : elements)
        w.writeTextElement(e.first, e.second);
    w.writeEndElement();
    // The writer emits no declaration of its own, so this one is prepended; trimmed() drops the
    // writer's leading and trailing line breaks before the final newline.
    return QByteArrayLiteral("<?xml version='1.0'?>\n") + body.trimmed() + '\n';
}

QByteArray Message::toXml() const
{
    return flatRecordXml(QStringLiteral("kolvo_message"),
                         {{QStringLiteral("code"), QString::number(code)},
                          {QStringLiteral("string_param"), stringParam},
                          {QStringLiteral("string_param_2"), stringParam2},
                          {QStringLiteral("string_param_3"), stringParam3},
                          {QStringLiteral("int_param"), QString::number(intParam)},
                          {QStringLiteral("int_32_param"), QString::number(int32Param)},
                          {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}});
}

Message Message::fromXml(const QByteArray &xml)
{
    Message m;
    QXmlStreamReader r(xml);
    if (!r.readNextStartElement())
        return {};
    // Depth counts levels below the root, so only direct children are read as fields.
    int depth = 0;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            ++depth;
            if (depth != 1)
                continue;
            const QString name = r.name().toString();
            // readElementText consumes up to the child's end tag, which the loop therefore never
            // sees, so depth is lowered here. Text of any nested elements is folded in.
            const QString text = r.readElementText(QXmlStreamReader::IncludeChildElements);
            --depth;
            // The root's name and the order of children are not checked; unknown names are
            // ignored.
            if (name == QLatin1String("code"))
                m.code = text.toInt();
            else if (name == QLatin1String("string_param"))
                m.stringParam = text;
            else if (name == QLatin1String("string_param_2"))
                m.stringParam2 = text;
            else if (name == QLatin1String("string_param_3"))
                m.stringParam3 = text;
            else if (name == QLatin1String("int_param"))
                m.intParam = text.toLongLong();
            else if (name == QLatin1String("int_32_param"))
                m.int32Param = text.toInt();
            else if (name == QLatin1String("data"))
                m.data = QByteArray::fromBase64(text.toLatin1());
        } else if (r.isEndElement()) {
            --depth;
        }
    }
    // Any parse error, such as an unclosed root, discards all fields read so far.
    if (r.hasError())
        return {};
    return m;
}

QByteArray versionRecord(qint32 build, const QString &deviceName)
{
    QByteArray body;
    QXmlStreamWriter w(&body);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(1);
    w.writeStartElement(QStringLiteral("r_version"));
    w.writeAttribute(QStringLiteral("version"), QString::number(BuildNumber));
    w.writeTextElement(QStringLiteral("product"), QStringLiteral("TestViewer"));
    w.writeTextElement(QStringLiteral("version"), QString::number(build));
    w.writeTextElement(QStringLiteral("text_version"), QStringLiteral("1.0.19.q"));
    w.writeTextElement(QStringLiteral("beta_version"), QStringLiteral("19"));
    w.writeTextElement(QStringLiteral("protocol_version"), QString::number(ProtocolVersion));
    w.writeTextElement(QStringLiteral("kind"), QStringLiteral("2"));
    w.writeTextElement(QStringLiteral("module"), QStringLiteral("1"));
    w.writeTextElement(QStringLiteral("id"), QString());
    w.writeTextElement(QStringLiteral("device_name"), deviceName);
    w.writeTextElement(QStringLiteral("country_code"), QStringLiteral("0"));
    w.writeTextElement(QStringLiteral("user_data"), QString());
    w.writeTextElement(QStringLiteral("system_hash"), QString());
    w.writeTextElement(QStringLiteral("is_agent"), QStringLiteral("false"));
    w.writeTextElement(QStringLiteral("is_admin"), QStringLiteral("false"));
    w.writeStartElement(QStringLiteral("my_os_info"));
    w.writeTextElement(QStringLiteral("client_os"), QStringLiteral("4"));
    w.writeTextElement(QStringLiteral("os_version_major"), QStringLiteral("6"));
    w.writeTextElement(QStringLiteral("os_version_minor"), QStringLiteral("1"));
    w.writeEndElement();
    w.writeEndElement();
    return QByteArrayLiteral("<?xml version='1.0'?>\n") + body.trimmed() + '\n';
}

qint32 versionOfRecord(const QByteArray &xml)
{
    QXmlStreamReader r(xml);
    if (!r.readNextStartElement())
        return 0;
    while (r.readNextStartElement()) {
        // Only direct children are searched, so the root's version attribute and the nested
        // my_os_info element are never taken; non-numeric text gives 0.
        if (r.name() == QLatin1String("version"))
            return r.readElementText().toInt();
        r.skipCurrentElement();
    }
    return 0;
}

QByteArray commandBlock(const QStringList &list, const QByteArray &data)
{
    const QByteArray l = stringList(list);
    // Example: {"a", "1"} gives a 14-byte list (2 BOM bytes plus 12 for "a\r\n1\r\n"), so the
    // block starts with 0E 00 00 00.
    return int32LE(l.size()) + l + data;
}

bool parseCommandBlock(const QByteArray &block, QStringList &list, QByteArray &data)
{
    if (block.size() < 4)
        return false;
    const qint32 m = readInt32LE(block);
    // The list must be 1 to block.size() - 4 bytes long; a length of 0 or one past the end fails.
    if (m <= 0 || m > block.size() - 4)
        return false;
    list = parseStringList(block.mid(4, m));
    // Everything after the list is data, possibly empty.
    data = block.mid(4 + m);
    return true;
}

} // namespace kolvo::viewer::wire
