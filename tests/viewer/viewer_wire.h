#pragma once
// The test Viewer's own encoders and decoders for what travels between a
// Viewer and the host. They are written apart from the host's code on purpose:
// a test that speaks through them checks the host against the wire format, not
// against itself.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace kolvo::viewer::wire {

constexpr qint32 BuildNumber = 70511;
constexpr qint32 ProtocolVersion = 7;
// The session-key proof phrase of every channel but logon and check-IP.
inline const QString ChannelProofPhrase = QStringLiteral("harbor_kettle");
// The reconnect proof phrase of the logon preamble.
inline const QString ReconnectPhrase = QStringLiteral("Harbor Ledger Console");

enum ChannelKind : qint32 {
    KindScreen = 1,
    KindCommand = 2,
    KindLogon = 3,
    KindLogOff = 21,
    KindCheckIp = 22,
};

QByteArray int32BE(qint32 v);
QByteArray int32LE(qint32 v);
QByteArray int64LE(qint64 v);
qint32 readInt32BE(const QByteArray &b, int at = 0);
qint32 readInt32LE(const QByteArray &b, int at = 0);
qint64 readInt64LE(const QByteArray &b, int at = 0);

// The opening words of a connection: uint32 first, int32 second, int32 kind.
QByteArray openingWords(quint32 first, qint32 second, qint32 kind);
// The session-id line: the id's UTF-8 bytes and CR LF.
QByteArray sessionLine(const QString &sessionId);

QByteArray utf16le(const QString &text);
QString fromUtf16le(const QByteArray &bytes);

// Encrypted blob: int32 LE header 70511, 16-byte IV, AES-256-CBC with PKCS#7.
bool encryptBlob(const QByteArray &key, const QByteArray &plain, QByteArray &blob);
bool decryptBlob(const QByteArray &key, const QByteArray &blob, QByteArray &plain);

// UTF-16 string list: BOM FF FE, each string followed by CR LF, UTF-16LE.
QByteArray stringList(const QStringList &list);
QStringList parseStringList(const QByteArray &block);

// zlib stream (RFC 1950), no length prefix.
bool zlibCompress(const QByteArray &in, QByteArray &out);
bool zlibDecompress(const QByteArray &in, QByteArray &out, qint64 maxOut);

// One zstd frame at level 3; decoding stops past maxOut.
bool zstdCompress(const QByteArray &in, QByteArray &out);
bool zstdDecompress(const QByteArray &in, QByteArray &out, qint64 maxOut);

// A flat record's XML text as the host writes it: the declaration, the root
// with version 70511, and one element per (name, text) pair, each on its own
// line indented by one blank.
QByteArray flatRecordXml(const QString &root, const QList<QPair<QString, QString>> &elements);

// The message record in its XML text form.
struct Message
{
    qint32 code = 0;
    QString stringParam;
    QString stringParam2;
    QString stringParam3;
    qint64 intParam = 0;
    qint32 int32Param = 0;
    QByteArray data;

    QByteArray toXml() const;
    // A text that does not parse reads as the empty message (code 0).
    static Message fromXml(const QByteArray &xml);
};

// This Viewer's version record ("r_version") in its XML text form; the
// device name is what the Viewer calls itself.
QByteArray versionRecord(qint32 build = BuildNumber, const QString &deviceName = QStringLiteral("test-viewer"));
// The "version" element of a version record text; 0 when missing.
qint32 versionOfRecord(const QByteArray &xml);

// The request block of the command channel: int32 LE m, m bytes of string
// list (parameters then the command number), data.
QByteArray commandBlock(const QStringList &list, const QByteArray &data);
bool parseCommandBlock(const QByteArray &block, QStringList &list, QByteArray &data);

QByteArray randomBytes(int n);

} // namespace kolvo::viewer::wire
