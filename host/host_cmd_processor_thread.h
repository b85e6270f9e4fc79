#pragma once
// The command channel: one encrypted, compressed request from a logged-on
// Viewer runs in a thread of its own while the channel keeps the connection
// busy with int32 0 words; then the reply goes back.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class THostSession;
class TMySocketBase;

class THostCmdProcessorThread : public QThread
{
    Q_OBJECT
public:
    enum TCommand : qint32 {
        CmdEcho = 1,
        CmdKeepAlive = 5,
    };
    // A request is bounded before and after decompression.
    static constexpr qint32 MaxRequestBytes = 16 * 1024 * 1024;
    static constexpr int BusyWordMs = 500;
    // Viewers older than this build send no acknowledgement after the reply.
    static constexpr qint32 AckFromBuild = 70180;
    static constexpr int NoAckWaitMs = 3000;
    static constexpr int ZlibLevel = -1;

    THostCmdProcessorThread(const QString &aSessionId, int aCommand, const QStringList &aParams,
                            const QByteArray &aData);
    ~THostCmdProcessorThread() override;

    static void doTransportCmd(TMySocketBase &aSocket, THostSession *aSession);

    // The request block (decrypted, decompressed): int32 LE m, m bytes of
    // UTF-16 string list (parameters, then the command number), data. False
    // for a block that is short, empty, names command 0 or no number, or
    // asks for an echo without a parameter.
    static bool parseRequestBlock(const QByteArray &aBlock, int &aCommand, QStringList &aParams, QByteArray &aData);
    // A received request blob to its command: decryption under aKeyHandle,
    // decompression within MaxRequestBytes, then parseRequestBlock. The blob
    // is used up.
    static bool decodeRequest(quint32 aKeyHandle, QByteArray &aRequest, int &aCommand, QStringList &aParams,
                              QByteArray &aData);
    // The reply block: int32 LE m, m bytes of string list (out parameters,
    // then the result code), the out data.
    static QByteArray buildReplyBlock(const QStringList &aOutParams, int aResult, const QByteArray &aOutData);

    QStringList outParams() const { return fOutParams; }

    QString fSessionId;
    int fCommand = 0;
    QStringList fParams;
    QByteArray fData;
    std::atomic<bool> fDone{false};
    int fResult = 0;
    QStringList fOutParams;
    QByteArray fOutData;

protected:
    void run() override;
};
