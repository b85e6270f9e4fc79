#pragma once
// The live local channels of a role and the standard exchange over each: a
// handshake word each way, then a framed record stream (no key, zlib) whose
// records are (message code, serialised TMyMessage) pairs; received messages
// are reported through processXmlMsg in the channel's thread.

#include "common/ipc_channel.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>

#include <atomic>

class TMyMessage;

class TIpcManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int HandshakeWord = 1;
    static constexpr int IdleSleepMs = 100;
    static constexpr int CloseWaitPollMs = 50;

    explicit TIpcManager(QObject *parent = nullptr) : QObject(parent) {}
    ~TIpcManager() override;

    bool addChannel(TIpcChannel *channel);
    bool removeChannel(TIpcChannel *channel);
    int getActiveChannelCount();
    void sendMsg(TMyMessage *msg);
    // Asks every channel to end and takes no new one; returns at once.
    void closeAllChannels();
    void closeAllChannelsAndWait();

    // The standard wiring of a new channel: its process signal feeds this
    // manager's, its disconnectEvent removes it from the list, and (with
    // aFreeWhenFinished) the object frees itself once its thread has ended;
    // otherwise its caller joins and deletes it. False (the channel is then
    // deleted and must not be used) when the manager is closing: a channel
    // that no close would wait for is never started. The caller starts the
    // channel on true.
    bool attachChannel(TIpcChannel *channel, bool aFreeWhenFinished = true);
    // A connection accepted on a role's endpoint: its channel, living with
    // aOwner's thread (whose event loop frees it), attached and started.
    // Null when the manager is closing.
    TIpcChannel *acceptChannel(quintptr aSocketDescriptor, QObject &aOwner);

    // A role's message path: every channel runs the standard exchange of its
    // side (aConnectingSide: the side that connected to the endpoint) and
    // each message it receives reaches aReceiver's aSlot in the channel's
    // own thread.
    template <typename Receiver>
    void routeMessages(bool aConnectingSide, Receiver *aReceiver,
                       void (Receiver::*aSlot)(TIpcChannel &, int, QByteArray &))
    {
        connect(this, &TIpcManager::process, this,
                aConnectingSide ? &TIpcManager::defProcessXmlMsgClient : &TIpcManager::defProcessXmlMsgServer,
                Qt::DirectConnection);
        connect(this, &TIpcManager::processXmlMsg, aReceiver, aSlot, Qt::DirectConnection);
    }

    QList<TIpcChannel *> fChannels;
    QRecursiveMutex fManagerLocker;
    std::atomic<bool> fClosing{false};

signals:
    void process(TIpcChannel &aChannel);
    void processXmlMsg(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData);

public slots:
    void defProcessXmlMsgClient(TIpcChannel &aChannel);
    void defProcessXmlMsgServer(TIpcChannel &aChannel);

private:
    void defProcessXmlMsg(TIpcChannel &aChannel, bool connectingSide);
};
