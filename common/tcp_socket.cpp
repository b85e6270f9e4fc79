#include "common/tcp_socket.h"

#include <QEventLoop>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

TTCPSocket::TTCPSocket() = default;

TTCPSocket::~TTCPSocket()
{
    stopThread();
}

QSslSocket *TTCPSocket::sslSocket() const
{
    return qobject_cast<QSslSocket *>(fSocket);
}

QString TTCPSocket::addressText(const QHostAddress &address)
{
    if (address.isNull())
        return QString();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    QHostAddress plain(address);
    plain.setScopeId(QString());
    return plain.toString();
}

namespace {
constexpr int IPv4NetworkBits = 24;
constexpr int IPv6SiteBits = 48;
constexpr int IPv6LinkBits = 64;

QString prefixText(const QString &address, int ipv6Bits)
{
    const QHostAddress parsed(address);
    if (parsed.isNull())
        return address;
    bool isV4 = false;
    const quint32 v4 = parsed.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4 & (~0u << (32 - IPv4NetworkBits))).toString() + QLatin1Char('/') +
               QString::number(IPv4NetworkBits);
    Q_IPV6ADDR bytes = parsed.toIPv6Address();
    for (int i = ipv6Bits / 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QLatin1Char('/') + QString::number(ipv6Bits);
}
} // namespace

QString TTCPSocket::networkText(const QString &address)
{
    return prefixText(address, IPv6SiteBits);
}

QString TTCPSocket::linkNetworkText(const QString &address)
{
    return prefixText(address, IPv6LinkBits);
}

void TTCPSocket::run()
{
    fServerSide = fSocketDescriptor != 0;
    auto *socket = new QSslSocket();
    beginRun(socket);

    if (fServerSide && !adopt(socket, fSocketDescriptor)) {
        requestInterruption();
        endRun();
        return;
    }
    const QHostAddress peer = socket->peerAddress();

    connect(socket, &QIODevice::readyRead, this, &TTCPSocket::readyReadHandler, Qt::DirectConnection);
    connect(socket, &QSslSocket::encrypted, this, &TTCPSocket::encryptedHandler, Qt::DirectConnection);
    // Direct: the object lives in a thread that runs no event loop, where a
    // queued notice would never arrive and a closed peer would hold its
    // connection until the read stall.
    connect(socket, &QAbstractSocket::disconnected, this, &TTCPSocket::disconnectedHandler, Qt::DirectConnection);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    if (!fServerSide) {
        if (!connectOut(socket)) {
            requestInterruption();
            endRun();
            return;
        }
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    fPeerAddress = addressText(peer);
    fLocalAddress = addressText(socket->localAddress());

    runLoop();
    endRun();
}

bool TTCPSocket::adopt(QSslSocket *socket, qintptr descriptor)
{
    // Unbuffered: a plain read never pulls bytes past what it asked for
    // into the device's own buffer, where the TLS engine would not see them.
    if (socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                    QIODevice::ReadWrite | QIODevice::Unbuffered))
        return true;
    ::close(int(descriptor));
    return false;
}

bool TTCPSocket::connectOut(QSslSocket *socket)
{
    // The connection is made on a plain socket and its descriptor then
    // adopted like an accepted one, so both ends of the system read through
    // the same device. A TLS socket that connects out itself with the
    // unbuffered flag reads straight from the kernel and switches its read
    // notices off after each one until the next read: under load the notice
    // of a TLS peer's last handshake flight was lost that way, and the
    // handshake stalled with the bytes waiting unread.
    QTcpSocket plain;
    // A blocking connect could not be cut short: a stop would wait out the
    // whole connect time-out. The event loop runs in slices instead, so an
    // interruption or myTerminate ends the attempt within one slice.
    plain.connectToHost(fHost, fPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    QElapsedTimer t;
    t.start();
    while (plain.state() != QAbstractSocket::ConnectedState) {
        if (plain.state() == QAbstractSocket::UnconnectedState || isInterruptionRequested() || fTerminated ||
            t.elapsed() >= fConnectTimeout) {
            if (plain.state() != QAbstractSocket::UnconnectedState)
                plain.abort();
            return false;
        }
        QEventLoop slice;
        QTimer::singleShot(ConnectPollMs, &slice, &QEventLoop::quit);
        connect(&plain, &QAbstractSocket::stateChanged, &slice, &QEventLoop::quit);
        slice.exec();
    }
    // The copy keeps the connection open when the plain socket closes its own.
    const int descriptor = ::fcntl(int(plain.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    plain.abort();
    return descriptor >= 0 && adopt(socket, descriptor);
}

bool TTCPSocket::internalWriteData(QByteArray &data)
{
    if (!TMySocketBase::internalWriteData(data))
        return false;
    if (QSslSocket *s = sslSocket())
        s->flush();
    return true;
}

void TTCPSocket::internalDoHandshake()
{
    QSslSocket *s = sslSocket();
    if (!s || isInterruptionRequested() || !fConnected || fTerminated)
        return;
    // The plain-text limit ends here: the bytes that it kept in the device are
    // the start of the handshake, and the engine must be able to read on (as
    // far as the read-ahead bound, which Qt applies to the decrypted bytes
    // and to the encrypted ones under them alike).
    s->setReadBufferSize(MaxReadAheadBytes);

    const bool server = fTlsMode == TlsServer || (fTlsMode == TlsAuto && fServerSide);
    if (!server) {
        s->setProtocol(QSsl::TlsV1_2OrLater);
        s->setPeerVerifyMode(QSslSocket::QueryPeer);
        s->startClientEncryption();
        return;
    }
    QByteArray certPem;
    QByteArray keyPem;
    {
        QMutexLocker lock(&fCertLocker);
        certPem = fCertificate;
        keyPem = fPrivateKey;
    }
    QSslConfiguration config = s->sslConfiguration();
    config.setCiphers(forwardSecretCiphers());
    s->setSslConfiguration(config);
    s->setLocalCertificate(QSslCertificate(certPem, QSsl::Pem));
    s->setPrivateKey(QSslKey(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray()));
    s->setPeerVerifyMode(QSslSocket::VerifyNone);
    s->setProtocol(QSsl::TlsV1_2OrLater);
    s->startServerEncryption();
}

QList<QSslCipher> TTCPSocket::forwardSecretCiphers()
{
    QList<QSslCipher> kept;
    const QList<QSslCipher> all = QSslConfiguration::defaultConfiguration().ciphers();
    for (const QSslCipher &cipher : all) {
        const QString exchange = cipher.keyExchangeMethod();
        // TLS 1.3 suites name no key exchange: it is always ephemeral there.
        if (cipher.protocol() == QSsl::TlsV1_3 || exchange == QLatin1String("ECDH") ||
            exchange == QLatin1String("DH"))
            kept.append(cipher);
    }
    return kept;
}

void TTCPSocket::encryptedHandler()
{
    QSslSocket *s = sslSocket();
    if (!s || isInterruptionRequested() || !fConnected)
        return;
    QMutexLocker lock(&fCertLocker);
    const bool encrypted = s->isEncrypted();
    if (encrypted) {
        const QSslCertificate peer = s->peerCertificate();
        fRealCertificate = peer.isNull() ? QByteArray() : peer.toPem();
    }
    fEncrypted = encrypted;
}

void TTCPSocket::internalFlush()
{
    QSslSocket *s = sslSocket();
    if (!s || isInterruptionRequested() || !fConnected || fTerminated)
        return;
    s->flush();
    readyReadHandler();
}

bool TTCPSocket::waitDeviceBytesWritten(int ms)
{
    QSslSocket *s = sslSocket();
    if (!s)
        return true;
    QElapsedTimer t;
    t.start();
    for (;;) {
        s->flush();
        const qint64 pending = s->bytesToWrite() + (s->isEncrypted() ? s->encryptedBytesToWrite() : 0);
        if (pending <= 0 || s->state() != QAbstractSocket::ConnectedState)
            return pending <= 0;
        const qint64 left = ms - t.elapsed();
        if (left <= 0 || !s->waitForBytesWritten(int(left)))
            return false;
    }
}

qint64 TTCPSocket::deviceHeldBytes()
{
    QSslSocket *s = sslSocket();
    if (!s)
        return 0;
    // Decrypted bytes waiting to be moved, and encrypted ones waiting for
    // the TLS engine under them.
    return qMax<qint64>(0, s->bytesAvailable()) + qMax<qint64>(0, s->encryptedBytesAvailable());
}

QString TTCPSocket::getMacAddressByIp(const QString &ip)
{
    const QString wanted = ip.trimmed();
    if (wanted.isEmpty())
        return QString();
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        if (!(iface.flags() & QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QString text = entry.ip().toString();
            if (text.contains(wanted) || (!text.isEmpty() && wanted.contains(text)))
                return iface.hardwareAddress();
        }
    }
    return QString();
}
