#pragma once
// Plain POSIX loopback peers for the transport tests: they speak exact bytes,
// so the tests check what goes over the wire and not only a round trip
// through our own classes. Only 127.0.0.1 is ever used.

#include <QByteArray>

#include <cstdint>
#include <thread>

namespace kolvo::test {

class RawListener
{
public:
    RawListener();
    ~RawListener();
    quint16 port() const { return fPort; }
    // Accepted descriptor, or -1 after ms without a connection.
    int accept(int ms);

private:
    int fFd = -1;
    quint16 fPort = 0;
};

// A connected descriptor to 127.0.0.1:port, or -1.
int rawConnect(quint16 port);
// The same from another loopback source address (such as "127.0.0.7"), so
// that a test can be several peers; a given source port (reusable at once)
// keeps the system's ephemeral ports, from which tests draw their listening
// ports, free.
int rawConnectFrom(quint16 port, const char *source, quint16 sourcePort = 0);
bool sendAll(int fd, const QByteArray &bytes);
// Exactly n bytes, or what arrived before ms passed or the peer closed.
QByteArray recvExact(int fd, int n, int ms);
// Everything until the peer closes or ms pass.
QByteArray recvUntilClosed(int fd, int ms);
void closeFd(int fd);

QByteArray be32(int32_t v);
QByteArray le32(int32_t v);
QByteArray be64(int64_t v);
QByteArray le64(int64_t v);

// Forwards one connection between a client and 127.0.0.1:target. Once the
// target has sent holdAfterServerBytes bytes, the client's next bytes are held
// until holdClientBytes plus one whole TLS record have arrived and are then
// passed on in a single write, so that the last plain word and the TLS
// ClientHello reach the target in one TCP segment.
class CoalescingProxy
{
public:
    CoalescingProxy(quint16 target, int holdAfterServerBytes, int holdClientBytes);
    ~CoalescingProxy();
    quint16 port() const { return fListener.port(); }
    bool coalesced() const { return fCoalesced; }

private:
    void run();
    RawListener fListener;
    quint16 fTarget;
    int fHoldAfter;
    int fHoldBytes;
    volatile bool fStop = false;
    volatile bool fCoalesced = false;
    std::thread fThread;
};

} // namespace kolvo::test
