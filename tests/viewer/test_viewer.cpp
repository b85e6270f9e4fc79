/*
 * Plays the Viewer's side of the protocol against a host. A logon runs a plain preamble and then
 * TLS turns of XML messages to obtain a session key. Channels open with an encrypted proof of that
 * key, and command and log-off exchanges run over them. Each operation opens its own Link, and its
 * result struct records how far it got and why it stopped, for tests to inspect. The Session that
 * logon returns is what openChannel, command and logOff need.
 */
#include "test_viewer.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QUuid>

#include <algorithm>

namespace kolvo::viewer {

namespace {
constexpr qint64 MaxReply = 16 * 1024 * 1024;
constexpr qint32 ProofAcknowledged = 1;
constexpr int ConnectWaitMs = 5000;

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

// Connects, sends the opening words and session line, and answers the host's session word, with a
// reconnect proof when it is 1. It then sends o.v and reads the preamble words. Unless the
// preamble ends the logon, it switches to TLS and exchanges turns until the host closes or the
// deadline passes.
LogonResult Viewer::logon(const QString &sessionId, const LogonOptions &o)
{
    LogonResult r;
    Link link(o.deadlineMs);
    // Why the logon stopped, and what it was waiting for then.
    auto passed = [&](const QString &what) {
        // The deadline is shown in seconds: 15000 ms reads as "15 s".
        return QStringLiteral("deadline: %1 s passed while waiting for %2").arg(o.deadlineMs / 1000.0).arg(what);
    };
    auto waitedFor = [&](const QString &what) {
        // Tells a host that closed apart from a deadline that ran out, naming what was awaited in
        // either case.
        return link.isOpen()
                   ? passed(what)
                   : QStringLiteral("the host closed the connection while this Viewer waited for %1").arg(what);
    };
    // A Viewer that would wait this long for its logon waits as long for the
    // connection: a listener that a loaded machine lets fall behind a flood
    // drops connection requests, and the system sends them again for far
    // longer than any logon waits.
    if (!link.connectTo(fHost, fPort, std::max(ConnectWaitMs, o.deadlineMs), o.source)) {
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
        r.error = waitedFor(QStringLiteral("the session word"));
        return r;
    }
    r.preamble.append(hasSession);
    if (hasSession == 1) {
        QByteArray blob;
        // With a 32-byte reconnect key the proof is the reconnect phrase encrypted with that key;
        // otherwise the build number followed by 32 random bytes goes out. Either way it is sent
        // with a big-endian length in front.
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
    // When o.v is 777 the host sends four words, otherwise one; the last word read becomes
    // proofResult.
    const int words = o.v == 777 ? 4 : 1;
    for (int i = 0; i < words; ++i) {
        qint32 w = 0;
        if (!link.readInt32(w)) {
            r.error = waitedFor(QStringLiteral("a preamble word"));
            return r;
        }
        r.preamble.append(w);
    }
    r.proofResult = r.preamble.last();
    if (o.v == 777) {
        qint32 w = 0;
        // For 777 a further exchange follows: write 0, read one word, write 0.
        if (!link.writeInt32(0) || !link.readInt32(w) || !link.writeInt32(0)) {
            r.error = QStringLiteral("long preamble");
            return r;
        }
        r.preamble.append(w);
    }
    // A proofResult of 1, or an o.v of 0, ends the logon here with no error and no TLS.
    if (r.proofResult == 1 || o.v == 0)
        return r;

    // The clock starts after the preamble, so the deadline and the refusal and acceptance times
    // count only the TLS phase.
    QElapsedTimer clock;
    clock.start();
    TlsTurns turns(link);
    if (!link.startTls(10000) || !turns.start()) {
        r.error = QStringLiteral("tls");
        return r;
    }
    r.tls = true;

    QList<wire::Message> out;
    bool strayQueued = false;
    bool idling = false;
    // Once idling has been counted, every return path takes it off the shared counter again.
    auto stopIdling = qScopeGuard([&] {
        if (idling && o.idling)
            --*o.idling;
    });
    int passwordIndex = 0;
    bool proofSent = false;
    QByteArray key;
    QString awaited = QStringLiteral("the host's first message");
    // Reads passwordIndex when called, so after a refusal it queues the next password.
    auto queueBegin = [&]() {
        wire::Message m;
        m.code = Begin;
        m.int32Param = o.authKind;
        m.stringParam = o.passwords.value(passwordIndex);
        out.append(m);
        awaited = QStringLiteral("the host's answer to password %1 (its check waits out the host's delay after "
                                 "failed tries)")
                      .arg(passwordIndex + 1);
    };
    // Each pass sends the messages queued by the last pass (possibly none) and then receives one
    // turn; replies are queued while the turn is handled and go out on the next pass.
    while (clock.elapsed() < o.deadlineMs) {
        QList<QByteArray> outBytes;
        for (const wire::Message &m : out)
            outBytes.append(m.toXml());
        out.clear();
        if (!turns.send(outBytes)) {
            r.error = QStringLiteral("send turn");
            return r;
        }
        // Idling is counted only after the stray message has actually gone out.
        if (strayQueued && !idling) {
            idling = true;
            if (o.idling)
                ++*o.idling;
        }
        if (o.stop && o.stop->load()) {
            r.error = QStringLiteral("stopped while idling");
            return r;
        }
        QList<QByteArray> in;
        bool closed = false;
        if (!turns.receive(in, closed)) {
            r.error = waitedFor(awaited);
            return r;
        }
        // A close after the key proof counts as a finished logon and yields the session; an
        // earlier close sets hostClosed with no session.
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
                // A stray code takes the place of the password flow, and the logon then only waits
                // for the host to end it.
                if (o.strayCode != 0) {
                    wire::Message stray;
                    stray.code = o.strayCode;
                    out.append(stray);
                    strayQueued = true;
                    awaited = QStringLiteral("the host's end of a logon that only idles");
                    break;
                }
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
                // Passwords are tried in order, one for each refusal, until the list runs out.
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
                v.data = o.versionRecord.isEmpty() ? wire::versionRecord(o.viewerBuild, o.deviceName)
                                                   : o.versionRecord;
                out.append(v);
                awaited = QStringLiteral("the host's version record");
                break;
            }
            case Versions: {
                r.hostMac = m.stringParam;
                r.hostVersion = wire::versionOfRecord(m.data);
                wire::Message k;
                k.code = NeedKey;
                out.append(k);
                awaited = QStringLiteral("the session key");
                break;
            }
            case Key: {
                key = m.data;
                wire::Message p;
                p.code = KeyProof;
                p.stringParam = QStringLiteral("test viewer proof");
                // The key proof is the proof string encrypted with the key just received; a key
                // that cannot encrypt ends the logon.
                if (!wire::encryptBlob(key, wire::utf16le(p.stringParam), p.data)) {
                    r.error = QStringLiteral("key not usable");
                    return r;
                }
                out.append(p);
                proofSent = true;
                awaited = QStringLiteral("the host's closing turn after the key proof");
                break;
            }
            default:
                break;
            }
        }
    }
    r.error = passed(awaited);
    return r;
}

// Sends the opening words with the channel kind, the session line and the channel phrase encrypted
// with the session key. It then reads the host's length word and blob, checks the host's proof and
// acknowledges it. p records each stage reached, for channelFailure.
bool Viewer::openChannel(Link &link, qint32 kind, const Session &session, ProofResult *proof, const QString &source)
{
    ProofResult local;
    // The local result lets callers pass no proof pointer.
    ProofResult &p = proof ? *proof : local;
    p = ProofResult{};
    if (!link.connectTo(fHost, fPort, ConnectWaitMs, source))
        return false;
    p.connected = true;
    QByteArray blob;
    if (!wire::encryptBlob(session.key, wire::utf16le(wire::ChannelProofPhrase), blob))
        return false;
    if (!link.write(wire::openingWords(6, 0, kind) + wire::sessionLine(session.id) + wire::int32BE(blob.size()) +
                    blob))
        return false;
    qint32 m = 0;
    if (!link.readInt32(m)) {
        // With no first word, a close within one second marks the channel as refused outright.
        p.silentClose = link.waitPeerClosed(1000);
        return false;
    }
    p.firstWord = m;
    // The first word is the length of the host's blob and must be between 1 and 1024.
    if (m <= 0 || m > 1024)
        return false;
    QByteArray hostBlob, plain;
    if (!link.read(m, hostBlob))
        return false;
    p.answered = true;
    // The host's blob must decrypt to the same phrase without being the very bytes this Viewer
    // sent, so an echo of the Viewer's own proof fails.
    p.proofMatches = wire::decryptBlob(session.key, hostBlob, plain) &&
                     wire::fromUtf16le(plain) == wire::ChannelProofPhrase && hostBlob != blob;
    if (!p.proofMatches)
        return false;
    return link.writeInt32(ProofAcknowledged);
}

QByteArray Viewer::commandRequest(const Session &session, qint32 command, const QStringList &params,
                                  const QByteArray &data)
{
    // The command number goes last in the list, after the parameters.
    QStringList list = params;
    list.append(QString::number(command));
    QByteArray packed, blob;
    // The block is zlib-packed, then encrypted, then sent behind a big-endian length; any failure
    // returns empty, which command reports as "encode".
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

// Counts each leading 0 word as busy, then expects a 1 followed by a form word: -1 means an empty
// reply, and 1 means a length, an encrypted and packed reply, and its command block. A final 0 is
// written back once the answer is read.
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
        // The length is checked against MaxReply (16 MiB) before any bytes are read.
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
    // The result of this closing write is ignored; the answer already counts as done.
    link.writeInt32(0);
    return r;
}

// The checks run in the order the channel gets through its stages, so the first stage it did not
// reach names the failure.
QString Viewer::channelFailure(const ProofResult &proof)
{
    if (!proof.connected)
        return QStringLiteral("cannot connect to the host");
    if (!proof.answered && proof.silentClose)
        return QStringLiteral("the host closed the channel at once: it knows no such session (unknown, or ended "
                              "by a log-off or time-out), or the key is not the session's");
    if (!proof.answered && proof.firstWord != 0)
        return QStringLiteral("the host answered the channel's opening with %1, no proof").arg(proof.firstWord);
    if (!proof.answered)
        return QStringLiteral("no answer from the host to the channel's opening");
    if (!proof.proofMatches)
        return QStringLiteral("the host's proof does not match the session key");
    return QStringLiteral("the channel opened, then failed");
}

bool Viewer::logOff(const Session &session, ProofResult *proof)
{
    Link link;
    if (!openChannel(link, wire::KindLogOff, session, proof))
        return false;
    qint32 w = 0;
    // After the proof, log-off writes 0 and succeeds only when the host answers 1.
    return link.writeInt32(0) && link.readInt32(w) && w == 1;
}

bool Viewer::checkIp(const QString &key, const QString &value)
{
    wire::Message m;
    m.stringParam = key;
    m.stringParam2 = value;
    const QByteArray xml = m.toXml();
    // This exchange uses no session: it sends the message's XML behind a big-endian length and
    // waits up to 5 s for the host to close.
    return sendAndWaitClose(wire::openingWords(6, 0, wire::KindCheckIp) + wire::int32BE(xml.size()) + xml, 5000);
}

// Returns whether the host closed within ms, collecting anything it sent into reply while waiting.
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
