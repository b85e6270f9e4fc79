#pragma once
// Local-socket form of the socket base: connects to a named endpoint of this
// user (see TLocalEndpoint) or adopts an accepted descriptor.

#include "common/my_socket_base.h"

class TIpcSocket : public TMySocketBase
{
    Q_OBJECT
public:
    static constexpr int LocalReadTimeoutMs = 4000;
    static constexpr int LocalConnectTimeoutMs = 2000;

    TIpcSocket();
    ~TIpcSocket() override;

protected:
    void run() override;
};
