#pragma once
// What the host reads from the ID server, parsed from bytes a caller hands
// in: the framed messages of the control connection and the server's side of
// the relay handshake. The control and relay threads feed these readers from
// their socket (relix_wire.h) and the fuzz targets feed them from a buffer,
// so both run the same code. A reader is owned by the one thread that feeds
// it and never takes more than it asks for, so whatever follows its item
// (a relayed Viewer's first words) stays with the caller.

#include <QByteArray>
#include <QString>

class TMyMessage;

namespace relix {

// The parts of a reader that the socket path drives.
class TReader
{
public:
    virtual ~TReader() = default;
    // Bytes the reader takes next, at most; 0 when it waits for nothing
    // more (done, failed, or paused for the host's own write).
    virtual qint64 wanted() const = 0;
    // Takes bytes from the front of aData, as many as its steps ask for in
    // turn and never past a pause or its end; the count taken.
    virtual qint64 take(const char *aData, qint64 aSize) = 0;
    virtual bool failed() const = 0;
    // Message bytes this reader holds or is about to hold (a body whose
    // length it knows and keeps); the socket path reserves them from the
    // budget shared by every ID-server thread.
    virtual qint64 heldBytes() const = 0;
};

// One message: an int64 little-endian length within 1..MaxMessageBytes,
// checked before any byte of the body is taken, then the body.
class TMessageReader : public TReader
{
public:
    // aKeepBody false: the body is counted and dropped as it comes.
    explicit TMessageReader(bool aKeepBody = true) : fKeepBody(aKeepBody) {}

    qint64 wanted() const override;
    qint64 take(const char *aData, qint64 aSize) override;
    bool failed() const override { return fFailed; }
    qint64 heldBytes() const override;

    bool started() const { return fHeadSize > 0; }
    bool done() const { return fDone; }
    qint64 length() const { return fLength; }
    // The body of a finished message; the reader keeps nothing after it.
    QByteArray takeBody();

private:
    bool fKeepBody;
    char fHead[8] = {};
    int fHeadSize = 0;
    qint64 fLength = -1;
    qint64 fBodyRead = 0;
    QByteArray fBody;
    bool fDone = false;
    bool fFailed = false;
};

// What the control connection does with one message of the server.
struct TControlAction
{
    enum TKind { None, Redirect, Relay, Stop };
    TKind kind = None;
    // Redirect: the next control connection's host ("" for the default
    // server's address). Relay: where the relay connection goes.
    QString host;
};
// aOwnHost: the host of this control connection, for a relay request that
// names none. A redirect or relay host that is not a host name or an address
// in text form makes the message one that is ignored.
TControlAction controlAction(const TMyMessage &aMsg, const QString &aOwnHost);

// A relay answer is code 1 with a server version record of build
// MinServerBuild or later, judged exactly as the record reader judges it:
// both records are read to their end, and one that does not parse reads as
// its defaults. Neither is built as a document.
bool relayAnswerAccepted(const QByteArray &aAnswer);

// The server's side of one relay handshake: its answer (code 1 with a
// version record of build MinServerBuild or later), a second message that
// is not used, the key (int32 big-endian length within 0..MaxRelayKeyBytes,
// then UTF-16LE bytes) and, after the host has written its address list,
// the acknowledgement word. Each message is let go as soon as what the host
// needs from it is taken: the answer once it is read, the second one byte
// by byte as it comes.
class TRelayReader : public TReader
{
public:
    enum TStep { StepAnswer, StepUnused, StepKeyLength, StepKey, StepAddressList, StepAck, StepDone, StepFailed };

    qint64 wanted() const override;
    qint64 take(const char *aData, qint64 aSize) override;
    bool failed() const override { return fStep == StepFailed; }
    qint64 heldBytes() const override;

    TStep step() const { return fStep; }
    // The key, read once the reader pauses at StepAddressList.
    QString key() const { return fKey; }
    // The host has written its address list: the acknowledgement is next.
    void addressListWritten();

private:
    qint64 takeWord(const char *aData, qint64 aSize);
    void finishAnswer();
    void finishKeyLength();

    TStep fStep = StepAnswer;
    TMessageReader fMessage{true};
    char fWord[4] = {};
    int fWordSize = 0;
    qint32 fKeyLength = 0;
    QByteArray fKeyBytes;
    QString fKey;
};

} // namespace relix
