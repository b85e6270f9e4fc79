#pragma once
// The host side of a logon channel: a clear preamble that lets a Viewer with
// a live session reconnect, then the TLS message exchange that checks the
// access password, hands out a fresh session key and, once the Viewer proves
// it holds the key, enters the new session into the table.
//
// Threads: processLogon runs in the connection's thread, which also runs the
// preamble and the exchange's rounds: it takes the TLS transport's messages
// and handles them one after another (handleMessage and the handlers, where a
// password check may wait its turn), then sends the replies. A watchdog
// thread ends the connection at the deadline; the transport thread admits
// each received message against what the logon may hold (admitMessage) and,
// when it ends, stops the logon. The step flags are atomic; the session made
// is guarded by fSessionLocker, the queue of replies by fOutLocker, what the
// logon holds by fHeldLocker.
//
// Memory: every message the peer sends counts against the logon's bound from
// its arrival (before it is read) until it has been handled, with room for
// what parsing makes of it; until the password is accepted it also counts
// against the budget shared by every connection that has not passed one.

#include "common/byte_budget.h"
#include "host/records/host_opt.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class THostSession;
class TMyMessage;
class TMySocketBase;
class TOpenSSLMsgTransportThread;

class TAuthProtocol : public QObject
{
    Q_OBJECT
public:
    // Message codes of the exchange.
    enum TCode : qint32 {
        CodeHello = 2,
        CodeBegin = 3,
        CodeRefused = 4,
        CodeKeyProof = 7,
        CodeAccepted = 6,
        CodeVersions = 8,
        CodeNeedKey = 9,
        CodeKey = 10,
    };
    static constexpr qint32 RefusedNoPassword = 1001;
    static constexpr qint32 RefusedWrongPassword = 1002;
    static constexpr qint32 LongPreambleWord = 777;
    static constexpr qint32 ProtocolVersion = 7;
    static constexpr int MaxProofBytes = 1024;
    static constexpr int SessionKeyBytes = 32;

    // Bounds on one logon (input from an unauthenticated peer).
    static constexpr int LogonDeadlineMs = 60000;
    // Test seam, read once: the logon deadline in milliseconds (positive
    // integer; anything else keeps LogonDeadlineMs).
    static inline const char *const DeadlineVariable = "KOLVO_HOST_TEST_LOGON_DEADLINE_MS";
    static int logonDeadlineMs();
    // A password check still waiting for its turn gives up this long before
    // the logon's deadline: time for the logon's closing turn to go out, so
    // that the Viewer sees the logon end rather than its connection cut
    // (at most a quarter of a deadline that tests shortened).
    static constexpr int ClosingMarginMs = 2000;
    static constexpr int MaxPasswordTries = 3;
    static constexpr int MaxMessagesPerRound = 8;
    static constexpr int MaxMessagesPerLogon = 32;
    // What one logon may hold of its peer's messages at once, queued, taken,
    // parsed or waiting in a handler; a peer that sends past it is cut off.
    static constexpr qint64 MaxHeldMessageBytes = 4 * 1024 * 1024;
    // A message is counted for its own bytes and, once parsed, for its text
    // again as UTF-16: at most two bytes for each byte received.
    static constexpr qint64 HeldBytesPerMessageByte = 3;

    static constexpr int RoundSleepMs = 20;
    static constexpr int StartPollMs = 10;

    // The text a reconnecting Viewer encrypts with its session key.
    static inline const QString ReconnectPhrase = QStringLiteral("Harbor Ledger Console");

    // aDirectConnection: the Viewer reached this host itself (not relayed).
    explicit TAuthProtocol(bool aDirectConnection, QObject *parent = nullptr);
    ~TAuthProtocol() override;

    // The whole logon on aSocket; aSession is the live session of that id,
    // if any. Returns when the logon is over, its threads joined.
    void processLogon(TMySocketBase &aSocket, THostSession *aSession, const QString &aSessionId);

private:
    // The fuzz target drives the message handling without a connection.
    friend struct TLogonProbe;

    void processLogonNextgen(TMySocketBase &aSocket);

    bool msgAuthBeginHandler(TMyMessage &aMsg);
    bool msgAuthVersionHandler(TMyMessage &aMsg);
    bool msgAuthNeedSessionKeyHandler(TMyMessage &aMsg);
    bool msgAuthSuccessHandler(TMyMessage &aMsg);
    void doOTPStep();
    void fillSession(THostSession &aSession);
    void sendMsg(TMyMessage &aMsg);
    // One received message (its XML text, let go once parsed): read and
    // handed to the handler of its code; a handler's false stops the logon.
    void handleMessage(QByteArray aBytes);
    // In the transport thread, before a message of aBytes is read: false
    // when holding it would pass the logon's bound or the connection has been
    // ended to make room in the shared budget.
    bool admitMessage(qint64 aBytes);
    // A message of aBytes has been handled.
    void releaseMessage(qint64 aBytes);

    const bool fIsDirectConnection;
    // Set before the exchange starts, read by the handlers.
    QString fPeerAddress;
    QString fSessionId;
    QString fMacAddress;
    const QString fLogonId;
    THostOptSecurity fSecurity;
    QRecursiveMutex fOutLocker;
    QRecursiveMutex fSessionLocker;
    QList<TMyMessage *> fOutQueue;
    THostSession *fSession = nullptr;

    std::atomic<bool> fStopRequested{false};
    std::atomic<bool> fPasswordAccepted{false};
    std::atomic<bool> fSessionCreated{false};
    std::atomic<bool> fVersionExchanged{false};
    std::atomic<bool> fLogonComplete{false};

    void resetSteps();
    // Ends the logon, naming why in the debug stream (never a secret).
    void stopBecause(const QString &aWhy);
    void flushOutQueue(TOpenSSLMsgTransportThread &aTransport);
    bool deadlinePassed() const;
    qint64 deadlineTick() const;
    THostSession *currentSession();

    qint64 fStartTick = 0;
    // One password check at a time on this logon.
    QMutex fPasswordLocker;
    int fPasswordTries = 0;
    // Nothing more to answer (the last refusal allowed has been queued, or a
    // password got no turn): close once what is queued has gone out.
    std::atomic<bool> fEndAfterReply{false};
    // What the logon holds of its peer's messages (see MaxHeldMessageBytes).
    QMutex fHeldLocker;
    qint64 fHeldBytes = 0;
    // The connection's share of the budget of connections before their
    // password (null when it has none); left once the password is accepted.
    TByteBudget::THolder *fPreLogonHolding = nullptr;
    // Every session this logon made; one that entered the table is released
    // to it at destruction, the others die with the logon.
    std::vector<std::unique_ptr<THostSession>> fMadeSessions;
};
