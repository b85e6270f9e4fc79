#pragma once
// The service role: settings and first-start set-up, the TCP listener, the
// session-expiry and check-IP timers, and the local link to the agent panel.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class TByteBudget;
class THostSession;
class TMySocketBase;
class TRelixSettingsServer;
class TTcpServer;
class TVouchedPeers;

class QThread;
class TIpcChannel;
class TIpcManager;

class THostModule : public QObject
{
    Q_OBJECT
public:
    // Timer periods and the keep-alive limit of a session.
    static constexpr int CheckIpClearMs = 20000;
    static constexpr int SessionExpireCheckMs = 10000;
    static constexpr qint64 SessionKeepAliveLimitMs = 180000;
    // The agent panel's launch: time to start, pause before linking, poll of its end.
    static constexpr int TrayStartWaitMs = 10000;
    static constexpr int TrayLinkDelayMs = 1000;
    static constexpr int TrayPollMs = 500;
    // How long a stopping service waits for its panel to end before killing it.
    static constexpr int TrayStopWaitMs = 3000;
    // Delay between a quit request from the panel and the service's own quit.
    static constexpr int QuitDelayMs = 2000;

    // Test seams, read once by the constructor: the keep-alive limit and the
    // expiry check period in milliseconds (positive integers; anything else
    // keeps the defaults above).
    static inline const char *const SessionExpiryVariable = "KOLVO_HOST_TEST_SESSION_EXPIRY_MS";
    static inline const char *const SessionCheckVariable = "KOLVO_HOST_TEST_SESSION_CHECK_MS";
    // The period of the check-IP map's clearing (positive integer; anything
    // else keeps CheckIpClearMs), for tests whose records must stay longer.
    static inline const char *const CheckIpClearVariable = "KOLVO_HOST_TEST_CHECK_IP_CLEAR_MS";
    // The opening deadline (positive integer, at most OpeningDeadlineMs), for
    // tests whose peers are closed at it many times over.
    static inline const char *const OpeningDeadlineVariable = "KOLVO_HOST_TEST_OPENING_DEADLINE_MS";

    explicit THostModule(QObject *parent = nullptr);
    ~THostModule() override;

    // False, said on stderr, when the service cannot run: settings a first
    // start cannot store, or no certificate to offer Viewers.
    bool init();
    void initTcpServers();
    void initIPC();
    // Makes and stores a certificate when the stored one is missing or
    // broken; false when none can be had.
    bool checkCertificate();
    void startTrayModule();
    // Opens the tray link to the agent panel listening on aEndpoint (the
    // launcher's step after the panel has started); the channel belongs to
    // the caller, who joins and deletes it after it has ended. Null when
    // the service is already stopping.
    TIpcChannel *linkTray(const QString &aEndpoint);
    // One tray-link message: aMsgData is the message's XML text.
    void processXmlMsgTray(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData);

    QList<TTcpServer *> fTcpServers;
    std::unique_ptr<TIpcManager> fIpcManager;
    std::unique_ptr<TRelixSettingsServer> fRelixSettingsServer;
    QTimer fCheckIpClearTimer;
    QTimer fSessionExpireTimer;

    qint64 fSessionKeepAliveLimitMs = SessionKeepAliveLimitMs;
    int fSessionExpireCheckMs = SessionExpireCheckMs;
    int fCheckIpClearMs = CheckIpClearMs;
    int fOpeningDeadlineMs = OpeningDeadlineMs;

public slots:
    void sessionExpireTimerHandler();

private:
    void runTrayLauncher();

    QThread *fTrayLauncher = nullptr;

    // Connection channels
    // One connection from a Viewer (accepted or relayed) carries one channel;
    // all of it runs in the connection's own thread.
public:
    // Bounds on what a peer sends before it is logged on.
    static constexpr int MaxChannelProofBytes = 1024;
    static constexpr quint32 MinOpeningWord = 6;
    // From the start of a connection to the start of its logon or channel,
    // or to the end of a check-IP or log-off channel.
    static constexpr int OpeningDeadlineMs = 10000;
    // A check-IP record: one entry and the record's own XML around it.
    static constexpr int CheckIpRecordOverheadBytes = 4096;
    // What all connections that have not passed a password (or proved a
    // session's key) hold together of their peers' bytes, read-ahead and
    // TLS buffers included; when it is spent the one holding the most ends.
    static constexpr qint64 PreLogonBudgetBytes = 64 * 1024 * 1024;
    static TByteBudget &preLogonBudget();
    // The addresses the listener lets in past a full table (a live session's
    // channel, a logon within the hour).
    static TVouchedPeers &vouchedPeers();
    enum TChannelKind : int {
        ChannelScreen = 1,
        ChannelCommand = 2,
        ChannelLogon = 3,
        ChannelLogOff = 21,
        ChannelCheckIp = 22,
    };

    void processConnectionChannel(TMySocketBase &aSocket, bool aDirect);
    void transportCheckIp(TMySocketBase &aSocket);
    void transportAuth(TMySocketBase &aSocket, const QString &aSessionId, THostSession *aSession, bool aDirect);
    void transportScreen(TMySocketBase &aSocket, THostSession *aSession);
    void transportLogOff(TMySocketBase &aSocket, THostSession *aSession);

public slots:
    void processTcpServerHandler(TMySocketBase &aSocket);
};
