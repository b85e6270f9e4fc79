/*
 * A connection thread: run() builds the socket on its own stack and, if it connects within
 * ConnectWaitMs, emits process, so a directly connected handler runs the whole exchange in this
 * thread. Replies are serialised into a byte-counted queue that the exchange drains with
 * takeQueued.
 */
#include "common/ipc_channel.h"

#include "common/my_message.h"

#include <QMutexLocker>

TIpcChannel::TIpcChannel(unsigned long long socketDescriptor, QString serverName, QObject *parent)
    : QThread(parent), fSocketDescriptor(socketDescriptor), fServerName(std::move(serverName))
{
}

TIpcChannel::~TIpcChannel()
{
    fTerminated = true;
    // fTerminated is set first so that a running exchange, which checks it on each pass, returns
    // and lets wait() finish.
    wait();
}

void TIpcChannel::sendMsg(TMyMessage *msg)
{
    if (!msg)
        return;
    QByteArray bytes;
    msg->serialize(bytes);
    QMutexLocker lock(&fChannelLocker);
    if (fOutQueueBytes > MaxUnsentBytes) {
        fTerminated = true;
        return;
    }
    fOutQueueBytes += bytes.size();
    fOutQueue.emplace_back(msg->code, bytes);
}

void TIpcChannel::takeQueued(std::deque<QPair<int, QByteArray>> &out)
{
    QMutexLocker lock(&fChannelLocker);
    fOutQueueBytes = 0;
    while (!fOutQueue.empty()) {
        out.push_back(std::move(fOutQueue.front()));
        fOutQueue.pop_front();
    }
}

void TIpcChannel::run()
{
    {
        TIpcSocket socket;
        if (fSocketDescriptor != 0)
            socket.fSocketDescriptor = qintptr(fSocketDescriptor);
        else
            socket.fHost = fServerName;
        fSocket = &socket;
        socket.start(QThread::InheritPriority);
        if (socket.waitConnected(ConnectWaitMs))
            emit process(*this);
        emit disconnectEvent(*this);
        fSocket = nullptr;
    }
}
