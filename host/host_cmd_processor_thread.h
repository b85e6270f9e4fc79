#pragma once
// The command channel: one encrypted, compressed request from a logged-on
// Viewer runs in a thread of its own while the channel keeps the connection
// busy with int32 0 words; then the reply goes back.
//
// Command channels together hold at most TCmdChannelCharge::BudgetBytes: a
// channel is admitted, when its request's length arrives, with the most that
// request can take on its way to a reply, and a channel that would pass the
// budget ends without a word. The request and its parameters are gone before
// the reply is written; the reply alone stays charged until the socket has
// handed it to the network, and a Viewer that takes none of it for
// ReplyStallMs loses the channel.

#include "common/common_utils.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>

class THostSession;
class TMySocketBase;

// What one command channel holds against the budget that all command
// channels share. Released by its destructor.
class TCmdChannelCharge
{
public:
    static constexpr qint64 BudgetBytes = 128 * 1024 * 1024;

    TCmdChannelCharge() = default;
    ~TCmdChannelCharge() { set(0); }
    TCmdChannelCharge(const TCmdChannelCharge &) = delete;
    TCmdChannelCharge &operator=(const TCmdChannelCharge &) = delete;

    // The channel's charge becomes aBytes: always when it shrinks, and when
    // it grows only while all command channels together stay within
    // BudgetBytes (otherwise false, the charge unchanged).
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
    // The most a request of aLength bytes holds at once on its way to a
    // reply: the blob and its decryption; the plain blob and the block,
    // whose room doubles while it inflates; the block, the list's text (two
    // bytes a character, also from one byte of UTF-8), the list the parser
    // accepts plus that doubling, and the data taken out of the block. The
    // reply, built after the parameters are let go, takes less.
    static constexpr qint64 requestCharge(qint64 aLength)
    {
        const qint64 block = inflateBound(aLength);
        const qint64 list = std::min<qint64>(MaxRequestBytes, block + TCommonUtils::StringListEntryOverheadBytes * (block + 1));
        return std::max({2 * aLength, aLength + 2 * block, 4 * block + list});
    }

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
    // inflate to), then parseRequestBlock. The blob is used up.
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

private:
    // The result as the reply blob (compressed, encrypted under
    // aKeyHandle); the out parameters and data are used up.
    bool takeReply(quint32 aKeyHandle, QByteArray &aBlob);
};
