#include "test_viewer.h"

#include <QElapsedTimer>
#include <QUuid>

namespace kolvo::viewer {

namespace {
constexpr qint64 MaxReply = 16 * 1024 * 1024;
constexpr qint32 ProofAcknowledged = 1;

enum LogonCode : qint32 {
    Hello = 2,
    Begin = 3,
    Refused = 4,
    Accepted = 6,
    KeyProof = 7,
    Versions = 8,
    NeedKey = 9,
    Key = 10,
};
} // namespace

QString Viewer::newSessionId()
{
    return QUuid::createUuid().toString();
}

LogonResult Viewer::logon(const QString &sessionId, const LogonOptions &o)
{
    LogonResult r;
    Link link(o.deadlineMs);
    if (!link.connectTo(fHost, fPort)) {
        r.error = QStringLiteral("connect");
        return r;
    }
    r.connected = true;
    if (!link.write(wire::openingWords(o.openingWord, 0, wire::KindLogon) + wire::sessionLine(sessionId))) {
        r.error = QStringLiteral("opening");
        return r;
    }
    qint32 hasSession = 0;
    if (!link.readInt32(hasSession)) {
        r.error = QStringLiteral("session word");
        return r;
    }
    r.preamble.append(hasSession);
    if (hasSession == 1) {
        QByteArray blob;
        if (o.reconnectKey.size() == 32)
            wire::encryptBlob(o.reconnectKey, wire::utf16le(wire::ReconnectPhrase), blob);
        else
            blob = wire::int32LE(wire::BuildNumber) + wire::randomBytes(32);
        if (!link.write(wire::int32BE(blob.size()) + blob)) {
            r.error = QStringLiteral("reconnect proof");
            return r;
        }
    }
    if (!link.writeInt32(o.v)) {
        r.error = QStringLiteral("v");
        return r;
    }
    const int words = o.v == 777 ? 4 : 1;
    for (int i = 0; i < words; ++i) {
        qint32 w = 0;
        if (!link.readInt32(w)) {
            r.error = QStringLiteral("preamble word");
            return r;
        }
        r.preamble.append(w);
    }
    r.proofResult = r.preamble.last();
    if (o.v == 777) {
        qint32 w = 0;
        if (!link.writeInt32(0) || !link.readInt32(w) || !link.writeInt32(0)) {
            r.error = QStringLiteral("long preamble");
            return r;
        }
        r.preamble.append(w);
    }
    if (r.proofResult == 1 || o.v == 0)
        return r;

    QElapsedTimer clock;
    clock.start();
    TlsTurns turns(link);
    if (!link.startTls(10000) || !turns.start()) {
        r.error = QStringLiteral("tls");
        return r;
    }
    r.tls = true;

    QList<wire::Message> out;
    int passwordIndex = 0;
    bool proofSent = false;
    QByteArray key;
    auto queueBegin = [&]() {
        wire::Message m;
        m.code = Begin;
        m.int32Param = o.authKind;
        m.stringParam = o.passwords.value(passwordIndex);
        out.append(m);
    };
    while (clock.elapsed() < o.deadlineMs) {
        QList<QByteArray> outBytes;
        for (const wire::Message &m : out)
            outBytes.append(m.toXml());
        out.clear();
        if (!turns.send(outBytes)) {
            r.error = QStringLiteral("send turn");
            return r;
        }
        QList<QByteArray> in;
        bool closed = false;
        if (!turns.receive(in, closed)) {
            r.error = QStringLiteral("receive turn");
            return r;
        }
        if (closed) {
            r.hostClosed = true;
            if (proofSent)
                r.session = Session{sessionId, key};
            return r;
        }
        for (const QByteArray &bytes : in) {
            const wire::Message m = wire::Message::fromXml(bytes);
            r.received.append(m);
            switch (m.code) {
            case Hello:
                if (o.passwords.isEmpty()) {
                    turns.sendClose();
                    r.error = QStringLiteral("no password to try");
                    return r;
                }
                queueBegin();
                break;
            case Refused:
                r.refusals.append(m.int32Param);
                r.refusalAfterMs.append(clock.elapsed());
                if (++passwordIndex >= o.passwords.size()) {
                    turns.sendClose();
                    r.error = QStringLiteral("refused");
                    return r;
                }
                queueBegin();
                break;
            case Accepted: {
                r.acceptedAfterMs = clock.elapsed();
                wire::Message v;
                v.code = Versions;
                v.data = o.versionRecord.isEmpty() ? wire::versionRecord(o.viewerBuild) : o.versionRecord;
                out.append(v);
                break;
            }
            case Versions: {
                r.hostMac = m.stringParam;
                r.hostVersion = wire::versionOfRecord(m.data);
                wire::Message k;
                k.code = NeedKey;
                out.append(k);
                break;
            }
            case Key: {
                key = m.data;
                wire::Message p;
                p.code = KeyProof;
                p.stringParam = QStringLiteral("test viewer proof");
                if (!wire::encryptBlob(key, wire::utf16le(p.stringParam), p.data)) {
                    r.error = QStringLiteral("key not usable");
                    return r;
                }
                out.append(p);
                proofSent = true;
                break;
            }
            default:
                break;
            }
        }
    }
    r.error = QStringLiteral("deadline");
    return r;
}

bool Viewer::openChannel(Link &link, qint32 kind, const Session &session, ProofResult *proof)
{
    ProofResult local;
    ProofResult &p = proof ? *proof : local;
    p = ProofResult{};
    if (!link.connectTo(fHost, fPort))
        return false;
    QByteArray blob;
    if (!wire::encryptBlob(session.key, wire::utf16le(wire::ChannelProofPhrase), blob))
        return false;
    if (!link.write(wire::openingWords(6, 0, kind) + wire::sessionLine(session.id) + wire::int32BE(blob.size()) +
                    blob))
        return false;
    qint32 m = 0;
    if (!link.readInt32(m)) {
        p.silentClose = link.waitPeerClosed(1000);
        return false;
    }
    p.firstWord = m;
    if (m <= 0 || m > 1024)
        return false;
    QByteArray hostBlob, plain;
    if (!link.read(m, hostBlob))
        return false;
    p.answered = true;
    p.proofMatches = wire::decryptBlob(session.key, hostBlob, plain) &&
                     wire::fromUtf16le(plain) == wire::ChannelProofPhrase && hostBlob != blob;
    if (!p.proofMatches)
        return false;
    return link.writeInt32(ProofAcknowledged);
}

QByteArray Viewer::commandRequest(const Session &session, qint32 command, const QStringList &params,
                                  const QByteArray &data)
{
    QStringList list = params;
    list.append(QString::number(command));
    QByteArray packed, blob;
    if (!wire::zlibCompress(wire::commandBlock(list, data), packed) || !wire::encryptBlob(session.key, packed, blob))
        return QByteArray();
    return wire::int32BE(blob.size()) + blob;
}

CommandResult Viewer::command(const Session &session, qint32 command, const QStringList &params,
                              const QByteArray &data)
{
    CommandResult r;
    Link link;
    if (!openChannel(link, wire::KindCommand, session)) {
        r.error = QStringLiteral("proof");
        return r;
    }
    const QByteArray request = commandRequest(session, command, params, data);
    if (request.isEmpty()) {
        r.error = QStringLiteral("encode");
        return r;
    }
    if (!link.write(request)) {
        r.error = QStringLiteral("request");
        return r;
    }
    return commandAnswer(link, session);
}

CommandResult Viewer::commandAnswer(Link &link, const Session &session)
{
    CommandResult r;
    qint32 w = 0;
    for (;;) {
        if (!link.readInt32(w)) {
            r.error = QStringLiteral("no answer");
            return r;
        }
        if (w != 0)
            break;
        ++r.busyWords;
    }
    if (w != 1 || !link.readInt32(w)) {
        r.error = QStringLiteral("answer form");
        return r;
    }
    if (w == -1) {
        r.emptyReply = true;
    } else if (w == 1) {
        qint32 len = 0;
        QByteArray replyBlob, replyPacked, block;
        if (!link.readInt32(len) || len <= 0 || len > MaxReply || !link.read(len, replyBlob) ||
            !wire::decryptBlob(session.key, replyBlob, replyPacked) ||
            !wire::zlibDecompress(replyPacked, block, MaxReply) || !wire::parseCommandBlock(block, r.list, r.data)) {
            r.error = QStringLiteral("reply");
            return r;
        }
    } else {
        r.error = QStringLiteral("answer word");
        return r;
    }
    r.done = true;
    link.writeInt32(0);
    return r;
}

bool Viewer::logOff(const Session &session)
{
    Link link;
    if (!openChannel(link, wire::KindLogOff, session))
        return false;
    qint32 w = 0;
    return link.writeInt32(0) && link.readInt32(w) && w == 1;
}

bool Viewer::checkIp(const QString &key, const QString &value)
{
    wire::Message m;
    m.stringParam = key;
    m.stringParam2 = value;
    const QByteArray xml = m.toXml();
    return sendAndWaitClose(wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(xml.size()) + xml, 5000);
}

bool Viewer::sendAndWaitClose(const QByteArray &bytes, int ms, QByteArray *reply)
{
    Link link;
    if (!link.connectTo(fHost, fPort))
        return false;
    // A host that closes while the bytes still go out has closed too.
    if (!link.write(bytes) && link.isOpen())
        return false;
    return link.waitPeerClosed(ms, reply);
}

} // namespace kolvo::viewer
