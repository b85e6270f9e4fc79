#include "host/host_cmd_processor_thread.h"

#include "common/common_utils.h"
#include "common/compression.h"
#include "common/descriptor_limit.h"
#include "common/my_encryption.h"
#include "common/my_socket_base.h"
#include "host/global/global_host.h"
#include "host/records/host_session_manager.h"

#include <QtEndian>

namespace {
constexpr int LengthBytes = 4;

qint32 peerBuild(THostSession &aSession)
{
    QMutexLocker lock(aSession.fPeerVersion.fMutex);
    return aSession.fPeerVersion.fVersion;
}
} // namespace

THostCmdProcessorThread::THostCmdProcessorThread(const QString &aSessionId, int aCommand,
                                                 const QStringList &aParams, const QByteArray &aData)
    : QThread(nullptr), fSessionId(aSessionId), fCommand(aCommand), fParams(aParams), fData(aData)
{
}

THostCmdProcessorThread::~THostCmdProcessorThread()
{
    requestInterruption();
    wait();
}

bool THostCmdProcessorThread::parseRequestBlock(const QByteArray &aBlock, int &aCommand, QStringList &aParams,
                                                QByteArray &aData)
{
    if (aBlock.size() < LengthBytes)
        return false;
    const qint32 m = qFromLittleEndian<qint32>(aBlock.constData());
    if (m <= 0 || m > aBlock.size() - LengthBytes)
        return false;
    QStringList list;
    if (!TCommonUtils::parseStringListUtf16(aBlock.mid(LengthBytes, m), MaxRequestBytes, list) || list.isEmpty())
        return false;
    bool ok = false;
    const int command = list.takeLast().toInt(&ok);
    if (!ok || command == 0)
        return false;
    // An echo needs something to echo; without it the request is malformed.
    if (command == CmdEcho && list.isEmpty())
        return false;
    aCommand = command;
    aParams = list;
    aData = aBlock.mid(LengthBytes + m);
    return true;
}

bool THostCmdProcessorThread::decodeRequest(quint32 aKeyHandle, QByteArray &aRequest, int &aCommand,
                                            QStringList &aParams, QByteArray &aData)
{
    if (!TMyEncryptionQt::decryptData(aKeyHandle, aRequest))
        return false;
    QByteArray block;
    const bool unpacked = TMyZLibCompressor::gzipDecompress(aRequest, block, MaxRequestBytes);
    aRequest.clear();
    return unpacked && parseRequestBlock(block, aCommand, aParams, aData);
}

QByteArray THostCmdProcessorThread::buildReplyBlock(const QStringList &aOutParams, int aResult,
                                                    const QByteArray &aOutData)
{
    QStringList list = aOutParams;
    list.append(QString::number(aResult));
    const QByteArray strings = TCommonUtils::saveTextAsStringListUtf16(list);
    QByteArray block(LengthBytes, '\0');
    qToLittleEndian<qint32>(strings.size(), block.data());
    return block + strings + aOutData;
}

void THostCmdProcessorThread::doTransportCmd(TMySocketBase &aSocket, THostSession *aSession)
{
    if (!aSession)
        return;
    const quint32 key = aSession->fKeyHandle;
    int length = 0;
    if (!aSocket.readInt32(length, TByteOrder::Big) || length <= 0 || length > MaxRequestBytes)
        return;
    QByteArray request;
    if (!aSocket.readData(length, request))
        return;
    int command = 0;
    QStringList params;
    QByteArray data;
    if (!decodeRequest(key, request, command, params, data))
        return;

    THostCmdProcessorThread worker(aSession->fId, command, params, data);
    if (!TDescriptorLimit::startThread(worker))
        return;
    // The destructor of worker asks it to stop and waits for it.

    // A busy word goes out for every 500 ms the command is still running;
    // a command that ends sooner is answered at once.
    while (aSocket.fConnected && !aSocket.fTerminated && !worker.fDone) {
        if (worker.wait(BusyWordMs))
            break;
        if (worker.fDone)
            break;
        if (!aSocket.writeInt32(0, TByteOrder::Big))
            return;
    }
    if (!worker.fDone)
        return;
    if (!aSocket.writeInt32(1, TByteOrder::Big))
        return;
    if (worker.fResult != 0) {
        QByteArray reply;
        if (!TMyZLibCompressor::gzipCompress(buildReplyBlock(worker.outParams(), worker.fResult, worker.fOutData),
                                             reply, ZlibLevel) ||
            !TMyEncryptionQt::encryptData(key, reply))
            return;
        if (!aSocket.writeInt32(1, TByteOrder::Big) || !aSocket.writeInt32(reply.size(), TByteOrder::Big) ||
            !aSocket.writeData(reply))
            return;
    } else if (!aSocket.writeInt32(-1, TByteOrder::Big)) {
        return;
    }

    if (peerBuild(*aSession) < AckFromBuild) {
        QThread::msleep(NoAckWaitMs);
    } else {
        int ack = 0;
        aSocket.readInt32(ack, TByteOrder::Big);
    }
}

void THostCmdProcessorThread::run()
{
    if (fCommand == 0) {
        requestInterruption();
        return;
    }
    THostSession *session = TGlobalHost::fSessionManager.getSessionById(fSessionId, false);
    if (!session)
        return;
    switch (fCommand) {
    case CmdKeepAlive:
        session->refreshKeepAlive();
        fResult = CmdKeepAlive;
        break;
    case CmdEcho:
        fResult = CmdEcho;
        fOutParams.append(fParams.value(0));
        break;
    default:
        break;
    }
    fDone = true;
}
