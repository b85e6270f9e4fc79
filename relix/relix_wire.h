#pragma once
// The ID-server link on the wire, named once for the control and the relay
// connection alike: message codes, bounds and seams, and the framed reads and
// writes (int64 little-endian length, then a message record's XML text).
// The readers that parse what arrives are in relix_reader.h.

#include "relix/relix_reader.h"

#include <QByteArray>
#include <QString>

class QThread;
class TMySocketBase;

namespace relix {

// Codes of the control and relay connections.
enum TIdCode : int {
    CodeHello = 1,    // host: registration (int_param 1) or relay hello (int_param 0); server: relay answer
    CodeStop = 4,     // server: end this control connection
    CodeRelay = 5,    // server: open one relay connection
    CodeRedirect = 11 // server: use another host for the next control connection
};
constexpr qint64 RegistrationParam = 1;
constexpr qint64 RelayHelloParam = 0;

// Bounds on what the server sends.
constexpr qint64 MaxMessageBytes = 10485760;
constexpr int MaxRelayKeyBytes = 65536;
constexpr int MinServerBuild = 70000;

// Ports and waits.
constexpr int DefaultPort = 5655;
constexpr int FallbackPort = 443;
constexpr int CtrlConnectWaitMs = 10000;
constexpr int RelayConnectWaitMs = 7000;
constexpr int AttemptCount = 9;
constexpr int AttemptDelayMs = 300;
constexpr int NoIdWaitMs = 1000;
constexpr int PassSleepMs = 500;
constexpr int DataPollMs = 100;
constexpr int SilenceLimitMs = 75000;
// A relay's whole handshake, from its start to the hand-over.
constexpr int RelayHandshakeMs = 30000;
// A control message, from its first byte to its last: a server that drips
// one holds the link no longer than this.
constexpr int MessageCompleteMs = 30000;
constexpr int MaxRelayThreads = 64;
// Back-off between control connections that got nowhere.
constexpr int BackoffFirstMs = 1000;
constexpr int BackoffMaxMs = 60000;
constexpr int LinkSettledMs = 10000;
// Slice in which every wait tests for a stop.
constexpr int StopPollMs = 100;

// Test seams, read from the environment: "p1,p2" in place of the default
// ports 5655 and 443, and the silence limit in milliseconds.
inline const char *const TestPortsVariable = "KOLVO_HOST_TEST_ID_PORTS";
inline const char *const TestSilenceVariable = "KOLVO_HOST_TEST_ID_SILENCE_MS";
int defaultPort();
int fallbackPort();
int silenceLimitMs();

// Runs the notices queued to this thread's objects: a socket's disconnect
// notice is delivered to the thread that created the socket, and these
// threads run no event loop of their own.
void takeSocketNotices();

// Sleeps ms in slices, false as soon as aThread is asked to stop.
bool sleepUnlessInterrupted(QThread *aThread, int ms);

// The host's first message on a control or relay connection: code 1 with
// aIntParam, the PIN proof and this build's version record, which first takes
// aRelixId as its "id" when that is not empty.
QByteArray helloMessage(qint64 aIntParam, const QString &aPinHash, const QString &aRelixId);

// Message bytes that the ID-server threads of one process hold at once, the
// control connection and every relay together: one message of the largest
// size and the small ones beside it. A server that sends the largest
// messages on many relays at once is read one message after another, not
// all together; a reader waits for its share within its own deadline.
constexpr qint64 HeldMessageBudgetBytes = MaxMessageBytes + 1048576;
// Most bytes taken off the socket in one read, so that a message's body
// never waits in the socket's buffer and in the reader at once.
constexpr int ReadChunkBytes = 65536;

// A share of HeldMessageBudgetBytes, given back when it goes.
class THold
{
public:
    THold() = default;
    ~THold() { resize(0, nullptr, 0); }
    THold(const THold &) = delete;
    THold &operator=(const THold &) = delete;

    // Grows or shrinks the share to aBytes. Growing waits for the budget;
    // false when aThread is asked to stop or, when aDeadlineTick is positive,
    // once the monotonic tick passes it.
    bool resize(qint64 aBytes, QThread *aThread, qint64 aDeadlineTick);
    qint64 bytes() const { return fBytes; }

private:
    qint64 fBytes = 0;
};

// Feeds aReader from the socket until it wants nothing more, holding the
// share of the budget that the reader's message asks for before its body
// is read. False when the reader failed or a read gave up: a stop, the
// socket's end, no byte for the socket's read time-out, or the socket's
// read deadline (set by the caller, TMySocketBase::setReadDeadline).
// aThread: the feeding thread, whose stop request ends the wait.
bool feed(TMySocketBase &aSocket, TReader &aReader, THold &aHold, QThread *aThread);
bool writeMessage(TMySocketBase &aSocket, const QByteArray &aBytes);

// A host from the server (redirect or relay target): a host name or an
// address in text form.
bool isValidHost(const QString &aHost);

} // namespace relix
