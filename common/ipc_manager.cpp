/*
 * Keeps the live channels in a list under a recursive lock and runs the standard exchange on each.
 * attachChannel ties a channel's process signal to this manager and its disconnect to removal from
 * the list. The handler swaps handshake words, starts a TMsgTransportThread, then alternates a
 * bounded batch of reads with flushing the queued replies. Closing sets fClosing and asks each
 * channel to end, and the waiting form polls until every channel has removed itself.
 */
#include "common/ipc_manager.h"

#include "common/msg_transport_thread.h"
#include "common/my_message.h"

#include <QMutexLocker>
#include <QScopeGuard>

TIpcManager::~TIpcManager()
{
    closeAllChannelsAndWait();
    blockSignals(true);
}

bool TIpcManager::addChannel(TIpcChannel *channel)
{
    // A closing manager takes no new channel: closeAllChannels would not have asked it to end, so
    // the wait for an empty list would not see it go.
    if (!channel || fClosing)
        return false;
    QMutexLocker lock(&fManagerLocker);
    if (fChannels.contains(channel))
        return false;
    fChannels.append(channel);
    return true;
}

bool TIpcManager::removeChannel(TIpcChannel *channel)
{
    if (!channel)
        return false;
    QMutexLocker lock(&fManagerLocker);
    return fChannels.removeAll(channel) > 0;
}

int TIpcManager::getActiveChannelCount()
{
    QMutexLocker lock(&fManagerLocker);
    return fChannels.size();
}

void TIpcManager::sendMsg(TMyMessage *msg)
{
    QMutexLocker lock(&fManagerLocker);
    // Each channel serialises the message on its own, once per live channel.
    for (TIpcChannel *c : qAsConst(fChannels))
        c->sendMsg(msg);
}

void TIpcManager::closeAllChannels()
{
    fClosing = true;
    QMutexLocker lock(&fManagerLocker);
    for (TIpcChannel *c : qAsConst(fChannels))
        c->myTerminate();
}

void TIpcManager::closeAllChannelsAndWait()
{
    closeAllChannels();
    // The count falls only as each channel's disconnectEvent reaches removeChannel, at the end of
    // its run().
    while (getActiveChannelCount() > 0)
        QThread::msleep(CloseWaitPollMs);
}

bool TIpcManager::attachChannel(TIpcChannel *channel, bool aFreeWhenFinished)
{
    if (!channel)
        return false;
    // Direct, so the exchange runs in the channel's own thread, where its socket lives.
    connect(channel, &TIpcChannel::process, this, &TIpcManager::process, Qt::DirectConnection);
    connect(
        channel, &TIpcChannel::disconnectEvent, this, [this](TIpcChannel &c) { removeChannel(&c); },
        Qt::DirectConnection);
    if (aFreeWhenFinished)
        connect(channel, &QThread::finished, channel, &QObject::deleteLater);
    if (!addChannel(channel)) {
        delete channel;
        return false;
    }
    return true;
}

TIpcChannel *TIpcManager::acceptChannel(quintptr aSocketDescriptor, QObject &aOwner)
{
    auto *channel = new TIpcChannel(aSocketDescriptor, QString(), nullptr);
    // Moved to aOwner's thread so that the deleteLater queued when the thread finishes is carried
    // out by that thread's event loop.
    channel->moveToThread(aOwner.thread());
    if (!attachChannel(channel))
        return nullptr;
    channel->start(QThread::InheritPriority);
    return channel;
}

void TIpcManager::defProcessXmlMsgClient(TIpcChannel &aChannel)
{
    defProcessXmlMsg(aChannel, true);
}

void TIpcManager::defProcessXmlMsgServer(TIpcChannel &aChannel)
{
    defProcessXmlMsg(aChannel, false);
}

void TIpcManager::defProcessXmlMsg(TIpcChannel &aChannel, bool connectingSide)
{
    TIpcSocket *socket = aChannel.fSocket;
    if (!socket)
        return;
    // However the exchange is left, the socket is told to end.
    auto endSocket = qScopeGuard([socket] { socket->myTerminate(); });

    int word = 0;
    if (connectingSide) {
        // The connecting side writes its word first and needs the same word back; a failed write
        // or read, or any other word, ends the exchange.
        if (!socket->writeInt32(HandshakeWord, TByteOrder::Big) || !socket->readInt32(word, TByteOrder::Big) ||
            word != HandshakeWord)
            return;
    } else {
        if (!socket->readInt32(word, TByteOrder::Big))
            return;
        const bool written = socket->writeInt32(HandshakeWord, TByteOrder::Big);
        if (!written || word != HandshakeWord)
            return;
    }

    TMsgTransportThread transport(*socket, 0);
    transport.start(QThread::InheritPriority);
    if (!transport.waitForInit())
        return;

    std::deque<QPair<int, QByteArray>> outgoing;
    while (transport.isRunning() && socket->fConnected && !socket->fTerminated && !aChannel.fTerminated) {
        int code = 0;
        QByteArray payload;
        int handled = 0;
        while (handled < MessagesPerPass && !aChannel.fTerminated && transport.read(code, payload)) {
            ++handled;
            emit processXmlMsg(aChannel, code, payload);
        }
        if (aChannel.fTerminated)
            break;
        if (handled == 0)
            QThread::msleep(IdleSleepMs);
        aChannel.takeQueued(outgoing);
        while (!outgoing.empty()) {
            // A peer that asks and never reads its answers ends here, before
            // they fill memory: once more than the bound waits unsent, the
            // next reply is not added. A reply that finds no more than the
            // bound waiting goes out, however large it is itself.
            if (transport.unsentBytes() > TIpcChannel::MaxUnsentBytes)
                return;
            transport.send(outgoing.front().first, outgoing.front().second);
            outgoing.pop_front();
        }
    }
}
