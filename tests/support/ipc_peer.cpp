/*
 * Wires a TIpcManager and a TIpcServer together with direct connections, so each signal is handled
 * in the thread that emits it. Accepted connections and connectTo both go through addChannel,
 * which records the channel under fChannelsLock, hands it to the manager and starts its thread.
 * close later takes that list and joins and deletes each channel.
 */
#include "ipc_peer.h"

#include <QMutexLocker>

namespace kolvo::test {

IpcPeer::IpcPeer(bool aConnectingSide, Handler aHandler)
{
    // Picks the client or server side's standard handling for each processed message.
    QObject::connect(&fManager, &TIpcManager::process, &fManager,
                     aConnectingSide ? &TIpcManager::defProcessXmlMsgClient : &TIpcManager::defProcessXmlMsgServer,
                     Qt::DirectConnection);
    if (aHandler)
        QObject::connect(&fManager, &TIpcManager::processXmlMsg, &fManager, std::move(aHandler),
                         Qt::DirectConnection);
    QObject::connect(&fServer, &TIpcServer::processNewConnection, &fServer,
                     [this](quintptr descriptor) { addChannel(new TIpcChannel(descriptor, QString(), nullptr)); },
                     Qt::DirectConnection);
}

IpcPeer::~IpcPeer()
{
    close();
}

bool IpcPeer::listen(const QString &name)
{
    return fServer.listenEndpoint(name);
}

void IpcPeer::connectTo(const QString &name)
{
    addChannel(new TIpcChannel(0, name, nullptr));
}

void IpcPeer::close()
{
    fServer.close();
    fManager.closeAllChannelsAndWait();
    std::vector<TIpcChannel *> channels;
    {
        QMutexLocker lock(&fChannelsLock);
        // Swapping the list out under the lock leaves an empty list for a second close, so no
        // channel is waited on or deleted twice.
        channels.swap(fChannels);
    }
    for (TIpcChannel *c : channels) {
        c->wait();
        delete c;
    }
}

void IpcPeer::addChannel(TIpcChannel *channel)
{
    QObject::connect(channel, &TIpcChannel::disconnectEvent, &fManager,
                     [this](TIpcChannel &c) { fManager.removeChannel(&c); }, Qt::DirectConnection);
    QObject::connect(channel, &TIpcChannel::process, &fManager, &TIpcManager::process, Qt::DirectConnection);
    {
        QMutexLocker lock(&fChannelsLock);
        fChannels.push_back(channel);
    }
    fManager.addChannel(channel);
    channel->start();
}

} // namespace kolvo::test
