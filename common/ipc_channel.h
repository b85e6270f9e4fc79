#pragma once
// One local connection: a thread that owns its socket and runs the
// connection's whole exchange inside its `process` signal (connected
// directly), then reports `disconnectEvent`.

#include "common/ipc_socket.h"

#include <QByteArray>
#include <QPair>
#include <QRecursiveMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <deque>

class TMyMessage;

class TIpcChannel : public QThread
{
    Q_OBJECT
public:
    static constexpr int ConnectWaitMs = 5000;
    // Replies and notices not yet on their way to a peer that does not read
    // them. A message that finds more than this waiting before it ends the
    // connection: a backlog, never one large reply, is what ends a peer.
    static constexpr qint64 MaxUnsentBytes = 4 * 1024 * 1024;

    TIpcChannel(unsigned long long socketDescriptor, QString serverName, QObject *parent = nullptr);
    ~TIpcChannel() override;

    // Serialises the message and queues it for the exchange; the message
    // stays the caller's. A message that finds more than MaxUnsentBytes
    // queued before it ends the connection instead.
    void sendMsg(TMyMessage *msg);
    void myTerminate() { fTerminated = true; }
    // Moves every queued (code, bytes) pair, oldest first, into out.
    void takeQueued(std::deque<QPair<int, QByteArray>> &out);

    QRecursiveMutex fChannelLocker;
    unsigned long long fSocketDescriptor;
    QString fServerName;
    std::atomic<TIpcSocket *> fSocket{nullptr};
    std::deque<QPair<int, QByteArray>> fOutQueue;
    // Bytes in fOutQueue (under fChannelLocker).
    qint64 fOutQueueBytes = 0;
    std::atomic<bool> fTerminated{false};

signals:
    void process(TIpcChannel &aChannel);
    void disconnectEvent(TIpcChannel &aChannel);

protected:
    void run() override;
};
