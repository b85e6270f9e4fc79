#pragma once
// A socket whose peer has already sent everything and closed: its input is
// the given bytes, reads past them fail at once, and writes are accepted
// and dropped. Lets the connection handlers run on fuzz input without a
// network or a socket thread.

#include "common/my_socket_base.h"

namespace kolvo::fuzz {

class TBufferSocket : public TMySocketBase
{
public:
    explicit TBufferSocket(const QByteArray &input)
    {
        fReadBuffer = input;
        fPeerClosed = true;
        fServerSide = true;
        fPeerAddress = QStringLiteral("127.0.0.1");
        fLocalAddress = QStringLiteral("127.0.0.1");
        beginRun(nullptr);
        fAcceptCalls = true;
        fConnected = true;
    }
    ~TBufferSocket() override { endRun(); }
};

} // namespace kolvo::fuzz
