#pragma once
// The ID-server link on the wire, named once for the control and the relay
// connection alike: message codes, bounds and seams, and the framed reads and
// writes (int64 little-endian length, then a message record's XML text).
// Reads poll in short slices so the owning thread can be stopped promptly.

#include <QByteArray>
#include <QString>

class QThread;
class TMyMessage;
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

// Reads exactly n bytes, giving up when aThread is asked to stop, when the
// socket ends, when no byte arrives for the socket's read time-out or, when
// aDeadlineTick is positive, once the monotonic tick passes it.
bool readBytes(TMySocketBase &aSocket, qint64 n, QByteArray &aOut, QThread *aThread, qint64 aDeadlineTick);
// One framed message; the length must lie within 1..MaxMessageBytes and is
// checked before anything else is read.
bool readMessage(TMySocketBase &aSocket, QByteArray &aBytes, QThread *aThread, qint64 aDeadlineTick);
bool writeMessage(TMySocketBase &aSocket, const QByteArray &aBytes);

// A host from the server (redirect or relay target): a host name or an
// address in text form.
bool isValidHost(const QString &aHost);

} // namespace relix
