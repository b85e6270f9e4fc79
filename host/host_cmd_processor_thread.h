#pragma once
// The command channel: one encrypted, compressed request from a logged-on
// Viewer runs in a thread of its own while the channel keeps the connection
// busy with int32 0 words; then the reply goes back.
//
// Command channels together hold at most TCmdChannelCharge::BudgetBytes: a
// channel's charge follows what its request holds as it arrives and grows
// (taken in pieces, decrypted, inflated in steps, its parameter list and
// then its reply as they are built), each step charged before it takes its
// memory, and a channel whose next step would pass the budget ends without a
// word. A small request (a keep-alive) is never refused for the budget. The
// request and its parameters are gone before the reply is written; the
// reply alone stays charged until the socket has handed it to the network,
// and a Viewer that takes none of it for ReplyStallMs loses the channel.

#include "common/common_utils.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>

class THostSession;
class TMySocketBase;

// What one command channel holds against the budget that all command
// channels share. Released by its destructor.
class TCmdChannelCharge
{
public:
    static constexpr qint64 BudgetBytes = 128 * 1024 * 1024;
    // A channel holding at most this is never refused, so that a keep-alive
    // or a small command is served however the larger ones fill the budget;
    // the connection table's caps bound how many channels hold it.
    static constexpr qint64 AlwaysGrantedBytes = 64 * 1024;

    TCmdChannelCharge() = default;
    ~TCmdChannelCharge() { set(0); }
    TCmdChannelCharge(const TCmdChannelCharge &) = delete;
    TCmdChannelCharge &operator=(const TCmdChannelCharge &) = delete;

    // The channel's charge becomes aBytes: always when it shrinks or stays
    // within AlwaysGrantedBytes, and when it grows past that only while all
    // command channels together stay within BudgetBytes (otherwise false,
    // the charge unchanged).
    bool set(qint64 aBytes);
    qint64 bytes() const { return fBytes; }
    // What all command channels hold together.
    static qint64 totalBytes();

private:
    qint64 fBytes = 0;
};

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
    // The most a zlib stream inflates (a 258-byte match from two 1-bit
    // codes), and what a tiny stream's header and block overheads add.
    static constexpr qint64 ZlibMostInflation = 1032;
    static constexpr qint64 InflateSlackBytes = 1024;
    // A request is taken off the socket in pieces of this size, so that the
    // socket never holds a second copy of a large one.
    static constexpr qint64 RequestPieceBytes = 1024 * 1024;
    static constexpr int BusyWordMs = 500;
    // Viewers older than this build send no acknowledgement after the reply.
    static constexpr qint32 AckFromBuild = 70180;
    static constexpr int NoAckWaitMs = 3000;
    // A reply that the Viewer takes none of for this long ends the channel,
    // as a stalled read does.
    static constexpr int ReplyStallMs = 15000;
    static constexpr int ReplyPollMs = 10;
    // Beyond the socket's own flush time, for its thread to end.
    static constexpr int SocketEndMarginMs = 1000;
    static constexpr int ZlibLevel = -1;

    // The most a request block inflated from aPacked bytes can be.
    static constexpr qint64 inflateBound(qint64 aPacked)
    {
        return std::min<qint64>(MaxRequestBytes, aPacked * ZlibMostInflation + InflateSlackBytes);
    }
    // Asked with what a request will hold before each step takes it; false
    // stops the request.
    using THold = std::function<bool(qint64 aBytes)>;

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
    // decompression within MaxRequestBytes (and what the blob's size can
    // inflate to), then parseRequestBlock. The blob is used up. aHold (when
    // given) is asked before every step and last told what the parameters
    // and data hold.
    static bool decodeRequest(quint32 aKeyHandle, QByteArray &aRequest, int &aCommand, QStringList &aParams,
                              QByteArray &aData, const THold &aHold = THold());
    // What a parameter list holds: its characters and each entry's overhead.
    static qint64 listBytes(const QStringList &aList);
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

private:
    // The result as the reply blob (compressed, encrypted under
    // aKeyHandle); the out parameters and data are used up. aHold is asked
    // before every step.
    bool takeReply(quint32 aKeyHandle, QByteArray &aBlob, const THold &aHold);
};
