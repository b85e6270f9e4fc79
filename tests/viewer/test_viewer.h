#pragma once
// A test Viewer: the Viewer side of the host's TCP protocol (opening words,
// logon with its clear preamble and TLS message exchange, session-key proof,
// command, log-off, check-IP), speaking to a running service over loopback.
// Every call opens its own connection and runs in the caller's thread.

#include "viewer_link.h"
#include "viewer_wire.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

namespace kolvo::viewer {

// What a Viewer holds after a logon: the session id and the 32-byte key.
struct Session
{
    QString id;
    QByteArray key;
    bool valid() const { return !id.isEmpty() && key.size() == 32; }
};

// The host's longest wait before a password check (after failed tries its
// delay doubles up to 30 s) and what the check itself may take on top on a
// loaded machine: a logon waits out both before it gives up.
constexpr int HostLongestLogonDelayMs = 30000;
constexpr int PasswordCheckAllowanceMs = 15000;
constexpr int LogonDeadlineMs = HostLongestLogonDelayMs + PasswordCheckAllowanceMs;

struct LogonOptions
{
    qint32 v = 777;              // the preamble word; 777 takes the long exchange
    quint32 openingWord = 6;     // first opening word (must be above 5)
    qint32 authKind = 1;         // single password
    QStringList passwords;       // tried in order, one per code 4 refusal
    QByteArray reconnectKey;     // when set: the key of the live session to reconnect to
    qint32 viewerBuild = wire::BuildNumber;
    QByteArray versionRecord;    // when set: sent in place of this Viewer's own version record
    QString deviceName = QStringLiteral("test-viewer"); // the device name of its own version record
    int deadlineMs = LogonDeadlineMs;
    QString source;              // the loopback address to connect from; empty: the system's choice
    // When not 0: a peer without the password. In place of a password it
    // sends one message of this code after the host's first, then only empty
    // turns until the host ends the logon, *stop is set or the deadline
    // passes; *idling (when given) counts it meanwhile.
    qint32 strayCode = 0;
    const std::atomic<bool> *stop = nullptr;
    std::atomic<int> *idling = nullptr;
};

struct LogonResult
{
    // The refusal (code 4) that names a wrong password.
    static constexpr qint32 RefusedWrongPassword = 1002;

    bool connected = false;        // the TCP connection opened
    QList<qint32> preamble;        // every word the host wrote in the clear
    qint32 proofResult = -1;       // the host's reconnect proof result
    bool tls = false;              // TLS and the version words came up
    QList<wire::Message> received; // every message of the TLS exchange, in order
    QList<qint32> refusals;        // int_32_param of every code 4
    QList<qint64> refusalAfterMs;  // when each code 4 arrived, from the TLS start
    qint64 acceptedAfterMs = -1;   // when code 6 arrived, from the TLS start
    QString hostMac;               // string_param of the host's code 8
    qint32 hostVersion = 0;        // the host's version record "version"
    bool hostClosed = false;       // the host sent its closing turn (logon done)
    Session session;               // filled when the key proof went out and the host closed
    QString error;                 // where it stopped and what it waited for, for messages

    bool ok() const { return hostClosed && session.valid(); }
};

// Outcome of a session-key proof on a new channel.
struct ProofResult
{
    bool connected = false; // the TCP connection opened
    bool answered = false; // the host wrote its own proof
    bool proofMatches = false;
    qint32 firstWord = 0;  // the first word the host wrote (0 for a refused text)
    bool silentClose = false;
};

struct CommandResult
{
    bool done = false;       // the host finished with 1 and a reply or -1
    int busyWords = 0;       // int32 0 words while it ran
    bool emptyReply = false; // the -1 form (result code 0)
    QStringList list;        // reply list: out parameters then result code
    QByteArray data;
    QString error;
};

class Viewer
{
public:
    Viewer(QString host, quint16 port) : fHost(std::move(host)), fPort(port) {}

    // A fresh session id as a Viewer draws it.
    static QString newSessionId();

    LogonResult logon(const QString &sessionId, const LogonOptions &options);
    LogonResult logon(const QString &sessionId, const QString &password)
    {
        LogonOptions o;
        o.passwords = QStringList{password};
        return logon(sessionId, o);
    }

    // Opens a channel of the given kind: opening words, session line and
    // the key proof; on success the link is ready for the channel's words.
    // From source (a local address) when one is given.
    bool openChannel(Link &link, qint32 kind, const Session &session, ProofResult *proof = nullptr,
                     const QString &source = QString());
    // Why a channel did not open, in a user's words (the host closes at
    // once, without a word, for a session it does not know).
    static QString channelFailure(const ProofResult &proof);

    CommandResult command(const Session &session, qint32 command, const QStringList &params = {},
                          const QByteArray &data = {});
    // The request of a command channel as it goes on the wire: its length
    // word and blob (empty when it cannot be encoded).
    static QByteArray commandRequest(const Session &session, qint32 command, const QStringList &params = {},
                                     const QByteArray &data = {});
    // The host's answer to a request written on link, then the
    // acknowledgement.
    static CommandResult commandAnswer(Link &link, const Session &session);
    bool logOff(const Session &session, ProofResult *proof = nullptr);
    bool checkIp(const QString &key, const QString &value);

    // Writes bytes on a new connection and reports whether the host then
    // closed it; the bytes the host wrote before closing come back in reply.
    bool sendAndWaitClose(const QByteArray &bytes, int ms, QByteArray *reply = nullptr);

    QString host() const { return fHost; }
    quint16 port() const { return fPort; }

private:
    QString fHost;
    quint16 fPort;
};

} // namespace kolvo::viewer
