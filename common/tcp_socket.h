#pragma once
// TCP form of the socket base: the socket thread owns a TLS-capable socket,
// connects out or adopts an accepted descriptor, and can turn the connection
// into TLS as client or server on the same socket.

#include "common/my_socket_base.h"

#include <QHostAddress>
#include <QList>
#include <QSslCipher>

class QSslSocket;

class TTCPSocket : public TMySocketBase
{
    Q_OBJECT
public:
    enum TlsMode { TlsAuto = 0, TlsClient = 1, TlsServer = 2 };

    TTCPSocket();
    ~TTCPSocket() override;

    // Queues the read handler into the socket thread, for bytes that were
    // held back by the read limit.
    void resumeReadData() { TMySocketBase::resumeReadData(); }

    static QString getMacAddressByIp(const QString &ip);
    // Text of an address as peers and logs show it: IPv4 in dotted form, also
    // when it arrives mapped into IPv6 on a dual-stack listener.
    static QString addressText(const QHostAddress &address);
    // The network an address belongs to when peers are counted per network
    // for slots and logon turns (IPv4 /24, IPv6 /48: a site's usual
    // allocation, so that one holder of many /64s counts once; an
    // IPv4-mapped address counts as IPv4), as text; a text that is no
    // address stands for itself.
    static QString networkText(const QString &address);
    // The same with IPv6 counted per /64 (one link), for records that are
    // shared out per link rather than per site.
    static QString linkNetworkText(const QString &address);
    // What the server side offers: suites with an ephemeral key exchange
    // only (ECDHE, DHE, and all of TLS 1.3), so that a recorded session
    // cannot be read later with the host's private key.
    static QList<QSslCipher> forwardSecretCiphers();

    int fTlsMode = TlsAuto;

public slots:
    void encryptedHandler() override;

protected:
    void run() override;
    bool internalWriteData(QByteArray &data) override;
    void internalDoHandshake() override;
    void internalFlush() override;
    bool waitDeviceBytesWritten(int ms) override;
    qint64 deviceHeldBytes() override;

private:
    QSslSocket *sslSocket() const;
    // Takes over a connected descriptor (closed on failure).
    static bool adopt(QSslSocket *socket, qintptr descriptor);
    // Connects to fHost:fPort within fConnectTimeout; false when it fails or
    // the thread is told to stop first.
    bool connectOut(QSslSocket *socket);
};
