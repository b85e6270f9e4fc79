/*
 * Speaks the worker's local-socket protocol from the test side: every integer on the wire is a
 * big-endian int32, and requests are written whole and flushed before any answer is read. A peer
 * owns at most one QLocalSocket, made by connectToWorker and dropped by close or the destructor,
 * so connectToWorker must come first. openScreen and openInput start the two channel kinds;
 * readScreenPacket, readUntil and readSettingsAnnouncement consume the screen channel, while
 * sendInput and keepAlive work the input channel one request and answer at a time. The static
 * helpers build the request bodies the tests pass in.
 */
#include "worker_peer.h"

#include "viewer_wire.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>

namespace kolvo::test {

WorkerPeer::WorkerPeer(QString endpointPath) : fPath(std::move(endpointPath)) {}

WorkerPeer::~WorkerPeer()
{
    close();
}

// Joins the runtime folder with the worker's fixed subfolder and the id, e.g. id 77 gives
// runtimeDir/kolvo-host/kolvo_ipc_77.
QString WorkerPeer::endpointPath(const QString &runtimeDir, const QString &id)
{
    return runtimeDir + QStringLiteral("/kolvo-host/kolvo_ipc_") + id;
}

bool WorkerPeer::connectToWorker(int ms)
{
    // Any earlier socket is dropped here, so a second call starts a fresh connection.
    fSocket = std::make_unique<QLocalSocket>();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        fSocket->connectToServer(fPath);
        // Each try waits up to one second, then aborts and pauses 50 ms, so an endpoint that does
        // not exist yet is retried until ms runs out.
        if (fSocket->waitForConnected(1000))
            return true;
        fSocket->abort();
        QThread::msleep(50);
    }
    return false;
}

void WorkerPeer::close()
{
    if (fSocket) {
        fSocket->abort();
        fSocket.reset();
    }
}

// True once the worker has closed the connection; with no socket there is nothing to wait for.
bool WorkerPeer::waitClosed(int ms)
{
    if (!fSocket)
        return true;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (fSocket->state() != QLocalSocket::ConnectedState)
            return true;
        // Whatever still arrives is read and dropped.
        if (fSocket->waitForReadyRead(50))
            fSocket->readAll();
    }
    return fSocket->state() != QLocalSocket::ConnectedState;
}

bool WorkerPeer::writeBytes(const QByteArray &bytes)
{
    if (!fSocket || fSocket->state() != QLocalSocket::ConnectedState)
        return false;
    // A short write fails at once; otherwise the loop blocks until Qt's buffer is empty, waiting
    // up to 5 s at a time.
    if (fSocket->write(bytes) != bytes.size())
        return false;
    while (fSocket->bytesToWrite() > 0) {
        if (!fSocket->waitForBytesWritten(5000))
            return false;
    }
    return true;
}

QByteArray WorkerPeer::int32BE(qint32 value)
{
    QByteArray b(4, '\0');
    qToBigEndian<qint32>(value, b.data());
    return b;
}

bool WorkerPeer::writeInt32(qint32 value)
{
    return writeBytes(int32BE(value));
}

bool WorkerPeer::readBytes(qint64 n, QByteArray &out, int ms)
{
    out.clear();
    if (!fSocket)
        return false;
    QElapsedTimer t;
    t.start();
    // Bytes already buffered are taken before the state is checked, so data sent just before the
    // worker closed is still read.
    while (out.size() < n) {
        if (fSocket->bytesAvailable() > 0) {
            out.append(fSocket->read(n - out.size()));
            continue;
        }
        // The time limit is checked only when nothing is available, so a steady trickle can run
        // past ms.
        if (fSocket->state() != QLocalSocket::ConnectedState || t.elapsed() > ms)
            return false;
        fSocket->waitForReadyRead(20);
    }
    return true;
}

bool WorkerPeer::readInt32(qint32 &value, int ms)
{
    QByteArray b;
    if (!readBytes(4, b, ms))
        return false;
    value = qFromBigEndian<qint32>(b.constData());
    return true;
}

bool WorkerPeer::openScreen(qint32 id, const QByteArray &settings, const QByteArray &version, bool zstd, bool vpx)
{
    // Request code 3, the id, then settings and version each preceded by their length, then the
    // zstd and VPX flags as 1 or 0.
    return writeBytes(int32BE(3) + int32BE(id) + int32BE(settings.size()) + settings + int32BE(version.size())
                      + version + int32BE(zstd ? 1 : 0) + int32BE(vpx ? 1 : 0));
}

bool WorkerPeer::openInput(qint32 id)
{
    return writeBytes(int32BE(4) + int32BE(id));
}

bool WorkerPeer::readScreenPacket(Packet &packet, int ms)
{
    packet = Packet();
    if (!readInt32(packet.code, ms))
        return false;
    // A code-0 word is an idle word with no length or body.
    if (packet.code == 0)
        return true;
    // Any code other than 0 to 3 fails the read, as the stream can no longer be followed.
    if (packet.code < 1 || packet.code > 3)
        return false;
    qint32 n = 0;
    if (!readInt32(n, ms) || n < 0 || !readBytes(n, packet.body, ms))
        return false;
    // Each packet with a non-empty body is acknowledged with a 1; an empty one is not.
    return n == 0 || writeInt32(1);
}

bool WorkerPeer::readUntil(qint32 code, Packet &packet, int ms, int *skipped)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        // Each read gets the remaining time plus one, so it never gets a limit of zero; a failed
        // read ends the wait at once.
        if (!readScreenPacket(packet, int(ms - t.elapsed()) + 1))
            return false;
        if (packet.code == code)
            return true;
        // Packets of other codes, idle words included, are dropped and counted in skipped when
        // given.
        if (skipped)
            ++*skipped;
    }
    return false;
}

bool WorkerPeer::readSettingsAnnouncement(QByteArray &settings, int ms)
{
    Packet packet;
    do {
        if (!readScreenPacket(packet, ms))
            return false;
    } while (packet.code == 0);
    // The body of the first non-idle packet is parsed as a wire message; settings gets its data
    // even when the check below fails.
    const auto msg = kolvo::viewer::wire::Message::fromXml(packet.body);
    settings = msg.data;
    return packet.code == 3 && msg.code == 1;
}

bool WorkerPeer::sendInput(qint32 code, const QByteArray &bytes, qint32 *echo)
{
    // Code, length and bytes are written as one block; an empty record has no answer to read.
    if (!writeBytes(int32BE(code) + int32BE(bytes.size()) + bytes))
        return false;
    if (bytes.isEmpty())
        return true;
    qint32 answer = 0;
    if (!readInt32(answer))
        return false;
    if (echo)
        *echo = answer;
    // The worker answers with a count, which must equal the record's length.
    return answer == bytes.size();
}

bool WorkerPeer::keepAlive()
{
    qint32 answer = 0;
    // Code 7 must come back as the answer.
    return writeInt32(7) && readInt32(answer) && answer == 7;
}

bool WorkerPeer::termSessionInfo(const QString &endpointPath, QByteArray &record)
{
    WorkerPeer peer(endpointPath);
    qint32 n = 0;
    // A throwaway peer: the answered length must be between 1 and 1 << 20 before that many bytes
    // are read.
    if (!peer.connectToWorker() || !peer.writeInt32(5) || !peer.readInt32(n) || n < 1 || n > (1 << 20))
        return false;
    // The record is acknowledged with a 0 after it has been read.
    return peer.readBytes(n, record) && peer.writeInt32(0);
}

QByteArray WorkerPeer::settingsRecord(quint32 codecType, quint32 codecQuality, int pixelFormat)
{
    // Arguments fill %1 to %3 in order: pixel format, codec type, then codec quality.
    return QStringLiteral("<?xml version='1.0'?>\n<rsp_config_msg version=\"70511\">"
                          "<pixel_format>%1</pixel_format><cpu_usage>0</cpu_usage><fps>0</fps><flags>0</flags>"
                          "<use_caching>false</use_caching><need_cursor_image>false</need_cursor_image>"
                          "<terminal_session_id>0</terminal_session_id>"
                          "<const_terminal_session_id>0</const_terminal_session_id>"
                          "<screen_width>0</screen_width><screen_height>0</screen_height>"
                          "<codec_type>%2</codec_type><codec_quality>%3</codec_quality></rsp_config_msg>\n")
        .arg(pixelFormat)
        .arg(codecType)
        .arg(codecQuality)
        .toUtf8();
}

QByteArray WorkerPeer::viewerVersion(qint32 build)
{
    return kolvo::viewer::wire::versionRecord(build);
}

QByteArray WorkerPeer::inputRecord(qint32 type, qint32 a, quint32 x, quint32 y, qint32 flags)
{
    // Five 4-byte fields in little-endian order, unlike the big-endian framing, e.g. type 15
    // starts the record with 0f 00 00 00.
    QByteArray b(20, '\0');
    qToLittleEndian<qint32>(type, b.data());
    qToLittleEndian<qint32>(a, b.data() + 4);
    qToLittleEndian<quint32>(x, b.data() + 8);
    qToLittleEndian<quint32>(y, b.data() + 12);
    qToLittleEndian<qint32>(flags, b.data() + 16);
    return b;
}

} // namespace kolvo::test
