#pragma once
// A test's end of a role's local link: channels accepted on an endpoint of
// the test, or one channel connected to a role's endpoint, each running its
// side's standard exchange. Messages reach the handler in their channel's own
// thread. Made and destroyed by the test's thread; a class built on it calls
// close() first in its own destructor, so that no channel thread reaches
// members that are already gone.

#include "common/ipc_channel.h"
#include "common/ipc_manager.h"
#include "common/ipc_server.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <functional>
#include <vector>

namespace kolvo::test {

class IpcPeer
{
public:
    using Handler = std::function<void(TIpcChannel &channel, int code, QByteArray &data)>;

    // aConnectingSide: the side that connects to an endpoint (the client's
    // exchange); without a handler messages are only exchanged.
    explicit IpcPeer(bool aConnectingSide, Handler aHandler = {});
    virtual ~IpcPeer();

    bool listen(const QString &name);
    void connectTo(const QString &name);
    // Stops accepting, ends every channel and joins it; idempotent.
    void close();

    TIpcManager fManager;

private:
    void addChannel(TIpcChannel *channel);

    TIpcServer fServer;
    QMutex fChannelsLock;
    std::vector<TIpcChannel *> fChannels;
};

} // namespace kolvo::test
