#pragma once
// A fake ID server for tests, written from the ID-server wire format with the
// test Viewer's own encoders (never the host's classes). It listens on
// loopback only: control ports take registrations and relay connections
// alike (told apart by the first message's int_param), a Viewer-facing port
// pairs every Viewer connection with one relay (one code 5 each) and pipes
// both ways. Tests steer it: send codes or raw bytes on the control link,
// close after a registration, script the server side of relay handshakes.

#include "viewer_wire.h"

#include <QByteArray>
#include <QList>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace kolvo::idserver {

namespace wire = kolvo::viewer::wire;

// One registration as it arrived.
struct Registration
{
    QString localAddress; // the fake's address it arrived on
    quint16 localPort = 0;
    qint64 atMs = 0;      // since the fake started
    QByteArray raw;       // the message bytes behind the length
    wire::Message msg;
};

// The server side of one relay handshake, and what the host answered.
struct RelayScript
{
    int delayMs = 0;              // before the first message
    qint64 firstLength = -1;      // length word of the first message; -1: its real size
    bool sendFirstBody = true;    // send the first message's bytes
    int holdBackFirst = 0;        // keep its last bytes back and wait for the host's close
    int padFirstTo = 0;           // pad the first message's text with blanks to this size
    int fillFirstTo = 0;          // fill its string_param so that its text has this size
    int fillSecondTo = 0;         // the same for the second message
    qint32 firstCode = 1;
    qint32 build = wire::BuildNumber;
    qint32 keyLength = -1;        // key length word; -1: the key's real size
    QString key = QStringLiteral("relay-key");
    qint32 ack = 0x5a5a5a5a;
};

struct RelayRecord
{
    wire::Message hello;           // the host's first message
    bool gotHello = false;
    bool gotIpList = false;
    QByteArray ipList;             // the list's bytes
    bool gotAnswer = false;
    QByteArray answer;             // the check-IP answer's bytes (empty for 0)
    bool closedByHost = false;     // the host closed before the handshake's end
    qint64 closedAfterMs = -1;     // when, from the handshake's start
    bool paired = false;           // piped to a Viewer
};

class FakeIdServer
{
public:
    FakeIdServer();
    ~FakeIdServer();
    FakeIdServer(const FakeIdServer &) = delete;
    FakeIdServer &operator=(const FakeIdServer &) = delete;

    // Listens on address:port (0: a free port); the port, or 0 on failure.
    quint16 listenControl(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    quint16 listenViewer();
    void stop();

    // Control behaviour.
    void setCloseAfterRegistration(bool on) { fCloseAfterRegistration = on; }
    // The host named in every code 5 sent for a Viewer ("" = the same server).
    void setRelayHost(const QString &host);
    // Send code 4 right after each code 5 for a Viewer.
    void setStopAfterRelay(bool on) { fStopAfterRelay = on; }
    void setRelayScript(const RelayScript &script);

    QList<Registration> registrations();
    bool waitForRegistrations(int count, int ms);
    // Writes to the newest control connection.
    bool sendRaw(const QByteArray &bytes);
    bool sendMessage(const wire::Message &msg);
    bool sendCode(qint32 code, const QString &stringParam = QString());
    // Closes the newest control connection.
    void closeControl();
    // On the newest control connection, from a thread of the fake: bytes
    // sent again and again as fast as the host takes them, for ms; or sent
    // one byte every intervalMs until all are out. False when there is no
    // control connection.
    bool startControlFlood(const QByteArray &bytes, int ms);
    bool startControlDrip(const QByteArray &bytes, int intervalMs);
    // The clock of Registration::atMs.
    qint64 nowMs() const { return elapsedMs(); }
    int controlConnections() const { return fControlCount; }
    // A registered control connection is open (the host has not closed it).
    bool controlOpen() const;

    QList<RelayRecord> relays();
    bool waitForRelays(int count, int ms);

private:
    quint16 listenOn(const QString &address, quint16 port, bool viewer);
    void acceptLoop(int listenFd, bool viewer, QString address, quint16 port);
    void serveConnection(int fd, QString address, quint16 port);
    void serveControl(int fd, const Registration &reg);
    void serveRelay(int fd, const wire::Message &hello);
    void startThread(std::function<void()> f);
    // Under fLock.
    void makeRelayMessages();
    bool startControlStream(const QByteArray &bytes, int pieceBytes, int intervalMs, int repeatMs);
    qint64 elapsedMs() const;
    void closeFd(int fd);

    std::atomic<bool> fStop{false};
    std::atomic<bool> fCloseAfterRegistration{false};
    std::atomic<bool> fStopAfterRelay{false};
    std::atomic<int> fControlCount{0};
    mutable QRecursiveMutex fLock;
    QString fRelayHost;
    RelayScript fScript;
    // The script's two messages, made once and shared by every relay.
    QByteArray fFirstBytes;
    QByteArray fSecondBytes;
    std::vector<int> fListenFds;
    std::vector<std::thread> fThreads;
    std::deque<int> fPendingViewers;
    std::set<int> fOpenFds;
    int fControlFd = -1;
    QList<Registration> fRegistrations;
    QList<RelayRecord> fRelays;
    qint64 fStartMs = 0;
};

// A message whose string_param is filled so that its text has exactly size
// bytes (or as it is, when it is larger already).
QByteArray filledMessage(wire::Message msg, int size);

// Helpers on raw descriptors, shared with the tests.
bool writeAll(int fd, const QByteArray &bytes);
// Exactly n bytes within ms, or false.
bool readExact(int fd, qint64 n, QByteArray &out, int ms);
// True when the peer closed within ms (bytes before the close are dropped).
bool waitClosed(int fd, int ms);
int connectTo(const QString &address, quint16 port);

// A listener on 127.0.0.1 that never accepts and whose backlog is full, so
// connects to it stay pending.
class StuckListener
{
public:
    StuckListener();
    ~StuckListener();
    quint16 port() const { return fPort; }

private:
    int fFd = -1;
    std::vector<int> fFillers;
    quint16 fPort = 0;
};

} // namespace kolvo::idserver
