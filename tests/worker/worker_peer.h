#pragma once
// The service's end of the worker channel, written from the wire format for
// the tests: one local connection, bare big-endian int32 words and
// length-prefixed blocks, the three kinds (3 screen, 4 input, 5 terminal
// session information), and its own encoders for the records it sends (the
// screen settings record, the Viewer's version, input records). Blocking,
// one user thread.

#include <QByteArray>
#include <QLocalSocket>
#include <QString>

#include <memory>

namespace kolvo::test {

class WorkerPeer
{
public:
    // endpointPath: the socket file of "kolvo_ipc_" + id.
    explicit WorkerPeer(QString endpointPath);
    ~WorkerPeer();

    // The socket file of a worker id under a runtime folder.
    static QString endpointPath(const QString &runtimeDir, const QString &id);

    bool connectToWorker(int ms = 5000);
    void close();
    // True once the worker has closed the connection (waits up to ms).
    bool waitClosed(int ms);

    bool writeInt32(qint32 value);
    bool writeBytes(const QByteArray &bytes);
    bool readInt32(qint32 &value, int ms = 5000);
    bool readBytes(qint64 n, QByteArray &out, int ms = 5000);

    // Kind 3: id, settings record, version record, zstd flag, VPX flag.
    bool openScreen(qint32 id, const QByteArray &settings, const QByteArray &version, bool zstd, bool vpx);
    // Kind 4: id.
    bool openInput(qint32 id);

    struct Packet
    {
        qint32 code = -1;
        QByteArray body; // codes 1, 2 and 3
    };
    // One screen packet; bodies are answered with int32 1.
    bool readScreenPacket(Packet &packet, int ms = 5000);
    // Reads screen packets until one with the code arrives (others are
    // answered and counted into skipped).
    bool readUntil(qint32 code, Packet &packet, int ms, int *skipped = nullptr);

    // Skips idle words to the next packet, which must be a code-3 message
    // with code 1 (new screen settings); settings gets its data.
    bool readSettingsAnnouncement(QByteArray &settings, int ms = 5000);

    // Input packets: [1|2|3, n, bytes] and the worker's echo of n.
    bool sendInput(qint32 code, const QByteArray &bytes, qint32 *echo = nullptr);
    bool keepAlive();

    // Kind 5 on a connection of its own: the worker's settings record.
    static bool termSessionInfo(const QString &endpointPath, QByteArray &record);

    // Encoders.
    static QByteArray settingsRecord(quint32 codecType, quint32 codecQuality = 0, int pixelFormat = 32);
    static QByteArray viewerVersion(qint32 build = 70511);
    static QByteArray inputRecord(qint32 type, qint32 a, quint32 x, quint32 y, qint32 flags);
    static QByteArray int32BE(qint32 value);

private:
    QString fPath;
    std::unique_ptr<QLocalSocket> fSocket;
};

} // namespace kolvo::test
