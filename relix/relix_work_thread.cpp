/*
 * Runs one relay connection to the ID server. run connects, trying the fallback port only for the
 * default server, then runs the handshake under a single deadline. On success it emits
 * processConnection with the socket, and then drops the socket. The handshake sends the hello,
 * answers the server with the local address list, and finally sends the value the manager derives
 * from the server's key.
 */
#include "relix/relix_work_thread.h"

#include "common/common_utils.h"
#include "common/tick_count.h"
#include "relix/relix_log.h"
#include "relix/relix_manager.h"
#include "relix/relix_wire.h"

#include <QAbstractSocket>
#include <QNetworkInterface>

TRelixWorkThread::TRelixWorkThread(TRelixManager &aManager, bool useDefaultServer, QString host, int port,
                                   QString pinHash, QObject *parent)
    : TRelixLinkThread(parent)
    , fUseDefaultServer(useDefaultServer)
    , fHost(std::move(host))
    , fPort(port)
    , fPinHash(std::move(pinHash))
    , fManager(aManager)
{
}

TRelixWorkThread::~TRelixWorkThread()
{
    // Terminating the socket first makes run give up any pending connect or read, so the join
    // below cannot hang on it.
    stopConnection();
    wait();
}

QStringList TRelixWorkThread::buildIpAddressList(const QList<QHostAddress> &aAddresses)
{
    QStringList v4;
    QStringList v6;
    for (const QHostAddress &a : aAddresses) {
        if (a.isNull() || a.isLoopback())
            continue;
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            v4.append(a.toString());
        } else if (a.protocol() == QAbstractSocket::IPv6Protocol) {
            // Rebuilt from its bytes: the scope suffix is the host's own
            // business and means nothing to the peer.
            v6.append(QHostAddress(a.toIPv6Address()).toString());
        }
    }
    // IPv4 addresses come first, then IPv6, each in the order the input lists them.
    return v4 + v6;
}

QStringList TRelixWorkThread::getLocalIpAddressList()
{
    return buildIpAddressList(QNetworkInterface::allAddresses());
}

bool TRelixWorkThread::handshake(TMySocketBase &aSocket)
{
    // The record carries the Relix ID that the control thread stored.
    const QByteArray helloBytes = relix::helloMessage(relix::RelayHelloParam, fPinHash, QString());
    if (!relix::writeMessage(aSocket, helloBytes))
        return false;

    relix::TRelayReader reader;
    relix::THold hold;
    // Each feed must leave the reader exactly at the expected step; any other step ends the
    // handshake.
    if (!relix::feed(aSocket, reader, hold, this) || reader.step() != relix::TRelayReader::StepAddressList)
        return false;
    const QByteArray list = TCommonUtils::saveTextAsStringListUtf16(getLocalIpAddressList());
    // The length here is a big-endian int32, unlike the little-endian int64 message frame.
    if (!aSocket.writeInt32(list.size(), TByteOrder::Big) || !aSocket.writeData(list))
        return false;
    reader.addressListWritten();
    if (!relix::feed(aSocket, reader, hold, this) || reader.step() != relix::TRelayReader::StepDone)
        return false;

    const QString value = fManager.checkIpValue(reader.key());
    // An empty value is sent as length 0 with no bytes after it.
    if (value.isEmpty())
        return aSocket.writeInt32(0, TByteOrder::Big);
    const QByteArray valueBytes = TCommonUtils::stringToUtf16ByteArray(value);
    return aSocket.writeInt32(valueBytes.size(), TByteOrder::Big) && aSocket.writeData(valueBytes);
}

void TRelixWorkThread::run()
{
    bool connected = connectSocket(fHost, fPort, relix::RelayConnectWaitMs, 0);
    if (!connected && fUseDefaultServer && !isInterruptionRequested())
        connected = connectSocket(fHost, relix::fallbackPort(), relix::RelayConnectWaitMs, 0);
    if (!connected) {
        dropSocket();
        return;
    }
    // Bounded as a whole; the connection served afterwards has its own times.
    fSocket->setReadDeadline(TTickCount::getTickCount() + relix::RelayHandshakeMs);
    const bool ready = handshake(*fSocket);
    // Cleared so the served connection is not cut off by the handshake's deadline.
    fSocket->setReadDeadline(0);
    if (ready && !isInterruptionRequested()) {
        qCDebug(lcRelix).noquote() << QStringLiteral("ID server: relay from %1:%2 handed over").arg(fHost).arg(fSocket->fPort);
        // The dropSocket that follows the emit deletes this socket, so the connection is served
        // while the emit runs.
        emit processConnection(*fSocket);
    }
    dropSocket();
}
