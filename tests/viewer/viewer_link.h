#pragma once
// One blocking Viewer connection, plain TCP that can turn into TLS, used only
// from the thread that created it. Also the client side of the turn-based TLS
// message exchange of the logon.

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

class QSslSocket;

namespace kolvo::viewer {

class Link
{
public:
    explicit Link(int readTimeoutMs = 10000);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // source: the local address to connect from (empty: the system's choice).
    bool connectTo(const QString &host, quint16 port, int timeoutMs = 5000, const QString &source = QString());
    bool isOpen() const;
    void close();

    bool write(const QByteArray &bytes);
    bool writeInt32(qint32 v); // big-endian
    bool writeInt32LE(qint32 v);
    bool writeInt64LE(qint64 v);

    // Exactly n bytes within the read time-out, or false.
    bool read(qint64 n, QByteArray &out);
    bool readInt32(qint32 &v); // big-endian
    bool readInt32LE(qint32 &v);
    bool readInt64LE(qint64 &v);

    // Waits until the peer closes. True when it closed within ms; every byte
    // that came before the close is returned in trailing.
    bool waitPeerClosed(int ms, QByteArray *trailing = nullptr);

    // Client TLS on the open connection (any certificate accepted).
    bool startTls(int timeoutMs = 10000);
    bool isEncrypted() const;

    void setReadTimeout(int ms) { fReadTimeoutMs = ms; }
    // Leaves what the peer sends in the network from now on (a Viewer that
    // stops reading); writes still go out.
    void stopReading();
    // Shrinks the system's receive buffer of the open connection to about
    // bytes, so that little of what the peer sends waits in this side's
    // system for a Viewer that stops reading.
    void limitReceiveBuffer(int bytes);
    // Bytes that arrived in the system's receive buffer and were not read.
    qint64 unreadInSystem() const;

private:
    bool fill(qint64 n, int timeoutMs);

    std::unique_ptr<QSslSocket> fSocket;
    QByteArray fBuffer;
    int fReadTimeoutMs;
};

// Client side of the TLS message exchange: after startTls, version words,
// then strictly alternating turns, the client sending first.
class TlsTurns
{
public:
    enum Turn { Messages = 10, Nothing = 20, Closing = 30 };

    explicit TlsTurns(Link &link) : fLink(link) {}

    // Writes the client's version word and reads the host's.
    bool start(qint32 *hostVersion = nullptr);
    // One send turn: 10 with the messages (or, when empty, 10 and an end
    // marker, which keeps the host's transport in its fast pace).
    bool send(const QList<QByteArray> &messages);
    bool sendRaw(const QByteArray &bytes) { return fLink.write(bytes); }
    bool sendClose();
    // One receive turn: the messages of a turn 10; peerClosed on turn 30.
    bool receive(QList<QByteArray> &messages, bool &peerClosed, qint64 maxMessage = 64 * 1024 * 1024);

private:
    Link &fLink;
};

} // namespace kolvo::viewer
