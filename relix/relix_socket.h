#pragma once
// The TCP socket of the ID-server connections. It tells a peer's orderly
// close apart from a quiet link: with an unbuffered device a close only shows
// as a read notice with nothing to read, which the base class passes over,
// so a control link closed by the server would otherwise look alive until
// the silence limit. Owned by the control or relay thread that created it.

#include "common/tcp_socket.h"

class TRelixSocket : public TTCPSocket
{
    Q_OBJECT
public:
    TRelixSocket() = default;
    ~TRelixSocket() override;

public slots:
    void readyReadHandler() override;
};
