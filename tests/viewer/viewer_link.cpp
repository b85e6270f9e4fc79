/*
 * Implements the blocking Link over a QSslSocket, and the client side of the logon's turn-based
 * TLS exchange on top of it. Link keeps fBuffer: fill tops it up from the socket, read takes
 * exactly n bytes off its front, and the integer readers decode those bytes, so anything read
 * ahead stays for the next call. connectTo must come before any read or write. startTls turns the
 * same socket into TLS, after which TlsTurns runs start, then alternating send and receive over
 * that Link. close drops both the socket and the buffer.
 */
#include "viewer_link.h"

#include "viewer_wire.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>

#include <atomic>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kolvo::viewer {

namespace {
// A link from a given address takes its source port from here, below the
// system's ephemeral range and apart from the ranges other tests' peers
// use: a port the system handed out would be one that a concurrent test
// has just drawn for its service to listen on. Never shared: two links
// from one address and port to one service would be one connection, and
// ports are taken in turn from a random start, so that a port comes back
// only long after its last connection has left the system's tables.
constexpr quint16 FirstSourcePort = 10000;
constexpr quint16 SourcePorts = 10000;
constexpr int SourcePortTries = 64;

// next is one counter for every link in the process and starts at a random offset. Each try takes
// the following port and wraps within the range: next 9999 gives port 19999, then next 10000 gives
// port 10000. The function returns false after 64 binds fail.
bool bindSource(QSslSocket &socket, const QHostAddress &source)
{
    static std::atomic<quint32> next{QRandomGenerator::global()->bounded(quint32(SourcePorts))};
    for (int i = 0; i < SourcePortTries; ++i) {
        const auto port = quint16(FirstSourcePort + next++ % SourcePorts);
        if (socket.bind(source, port, QAbstractSocket::DontShareAddress))
            return true;
    }
    return false;
}
} // namespace

Link::Link(int readTimeoutMs) : fReadTimeoutMs(readTimeoutMs) {}

Link::~Link()
{
    close();
}

bool Link::connectTo(const QString &host, quint16 port, int timeoutMs, const QString &source)
{
    // Dropping any earlier connection first keeps its buffered bytes out of reads on the new one.
    close();
    fSocket = std::make_unique<QSslSocket>();
    fSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Binding must happen before connectToHost. On failure the socket is dropped, so isOpen stays
    // false.
    if (!source.isEmpty() && !bindSource(*fSocket, QHostAddress(source))) {
        fSocket.reset();
        return false;
    }
    fSocket->connectToHost(host, port);
    if (!fSocket->waitForConnected(timeoutMs)) {
        fSocket.reset();
        return false;
    }
    fSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

bool Link::isOpen() const
{
    return fSocket && fSocket->state() == QAbstractSocket::ConnectedState;
}

void Link::close()
{
    if (fSocket) {
        // abort discards unsent bytes and ends the connection at once. Clearing the buffer keeps
        // the old connection's bytes out of any later read.
        fSocket->abort();
        fSocket.reset();
    }
    fBuffer.clear();
}

void Link::stopReading()
{
    // Qt then takes at most one byte into its own buffer, so the rest stays in the system's buffer
    // and, once that is full, in the network.
    if (fSocket)
        fSocket->setReadBufferSize(1);
}

void Link::limitReceiveBuffer(int bytes)
{
    // This has an effect only after connectTo, since no descriptor exists before then.
    if (fSocket && fSocket->socketDescriptor() >= 0)
        ::setsockopt(int(fSocket->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

qint64 Link::unreadInSystem() const
{
    int waiting = 0;
    // A result of 0 also stands for no socket or a failed ioctl.
    if (!fSocket || fSocket->socketDescriptor() < 0 || ::ioctl(int(fSocket->socketDescriptor()), FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

bool Link::write(const QByteArray &bytes)
{
    if (!isOpen())
        return false;
    // If Qt accepts only part of the bytes, the write counts as a failure.
    if (fSocket->write(bytes) != bytes.size())
        return false;
    QElapsedTimer t;
    t.start();
    // The loop waits until Qt has passed every byte to the system. A 1 s wait that times out fails
    // the write only once the connection is gone or the read time-out has run out.
    while (fSocket->bytesToWrite() > 0) {
        if (!fSocket->waitForBytesWritten(1000) && (!isOpen() || t.elapsed() > fReadTimeoutMs))
            return false;
    }
    return true;
}

bool Link::writeInt32(qint32 v)
{
    return write(wire::int32BE(v));
}

bool Link::writeInt32LE(qint32 v)
{
    return write(wire::int32LE(v));
}

bool Link::writeInt64LE(qint64 v)
{
    return write(wire::int64LE(v));
}

bool Link::fill(qint64 n, int timeoutMs)
{
    if (!fSocket)
        return false;
    QElapsedTimer t;
    t.start();
    // Bytes Qt already holds are taken first, and the loop waits only when none are there. Waits
    // last at most 200 ms, so the deadline is checked often.
    while (fBuffer.size() < n) {
        const QByteArray got = fSocket->readAll();
        if (!got.isEmpty()) {
            fBuffer += got;
            continue;
        }
        const int left = timeoutMs - static_cast<int>(t.elapsed());
        if (left <= 0)
            return false;
        if (!fSocket->waitForReadyRead(qMin(left, 200))) {
            // When the peer has closed, its last bytes are taken, and the call succeeds only if
            // they make up n.
            if (fSocket->state() != QAbstractSocket::ConnectedState) {
                fBuffer += fSocket->readAll();
                return fBuffer.size() >= n;
            }
        }
    }
    return true;
}

bool Link::read(qint64 n, QByteArray &out)
{
    out.clear();
    // A negative n is refused. An n of 0 succeeds at once with an empty out.
    if (n < 0 || !fill(n, fReadTimeoutMs))
        return false;
    out = fBuffer.left(static_cast<int>(n));
    fBuffer.remove(0, static_cast<int>(n));
    return true;
}

bool Link::readInt32(qint32 &v)
{
    QByteArray b;
    if (!read(4, b))
        return false;
    v = wire::readInt32BE(b);
    return true;
}

bool Link::readInt32LE(qint32 &v)
{
    QByteArray b;
    if (!read(4, b))
        return false;
    v = wire::readInt32LE(b);
    return true;
}

bool Link::readInt64LE(qint64 &v)
{
    QByteArray b;
    if (!read(8, b))
        return false;
    v = wire::readInt64LE(b);
    return true;
}

bool Link::waitPeerClosed(int ms, QByteArray *trailing)
{
    // With no socket the link counts as closed. trailing also gets unread bytes buffered earlier,
    // and the buffer is emptied so they feed no later read.
    if (!fSocket)
        return true;
    QElapsedTimer t;
    t.start();
    bool closed = false;
    while (t.elapsed() < ms) {
        fBuffer += fSocket->readAll();
        if (fSocket->state() != QAbstractSocket::ConnectedState) {
            closed = true;
            break;
        }
        fSocket->waitForReadyRead(100);
    }
    fBuffer += fSocket->readAll();
    if (trailing)
        *trailing = fBuffer;
    fBuffer.clear();
    return closed;
}

bool Link::startTls(int timeoutMs)
{
    if (!isOpen())
        return false;
    QSslConfiguration conf = fSocket->sslConfiguration();
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    // No peer verification, so any certificate the host presents is accepted.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    fSocket->setSslConfiguration(conf);
    fSocket->startClientEncryption();
    return fSocket->waitForEncrypted(timeoutMs);
}

bool Link::isEncrypted() const
{
    return fSocket && fSocket->isEncrypted();
}

bool TlsTurns::start(qint32 *hostVersion)
{
    qint32 v = 0;
    // The client writes its build number first and only then reads the host's word.
    if (!fLink.writeInt32LE(wire::BuildNumber) || !fLink.readInt32LE(v))
        return false;
    if (hostVersion)
        *hostVersion = v;
    return true;
}

bool TlsTurns::send(const QList<QByteArray> &messages)
{
    // Layout: little-endian 10, then each message as a little-endian 64-bit length and its bytes,
    // then a 0 length. For example, one 3-byte message makes 4+8+3+8 = 23 bytes, and an empty list
    // makes 12.
    QByteArray turn = wire::int32LE(Messages);
    for (const QByteArray &m : messages)
        turn += wire::int64LE(m.size()) + m;
    turn += wire::int64LE(0);
    return fLink.write(turn);
}

bool TlsTurns::sendClose()
{
    return fLink.writeInt32LE(Closing);
}

bool TlsTurns::receive(QList<QByteArray> &messages, bool &peerClosed, qint64 maxMessage)
{
    peerClosed = false;
    qint32 word = 0;
    if (!fLink.readInt32LE(word))
        return false;
    if (word == Closing) {
        peerClosed = true;
        return true;
    }
    // Any other word, such as 20, is a turn without messages. messages is appended to and never
    // cleared, so it gathers across calls.
    if (word != Messages)
        return true;
    for (;;) {
        qint64 len = 0;
        if (!fLink.readInt64LE(len))
            return false;
        if (len <= 0)
            return true;
        // An oversized length fails before any of its bytes are read.
        if (len > maxMessage)
            return false;
        QByteArray m;
        if (!fLink.read(len, m))
            return false;
        messages.append(m);
    }
}

} // namespace kolvo::viewer
