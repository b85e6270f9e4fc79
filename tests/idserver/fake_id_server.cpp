/*
 * A loopback-only fake ID server and the raw-socket helpers it shares with tests. Each listening
 * socket gets an accept thread. A control-port connection gets its own thread, which reads one
 * length-prefixed message: an int param of 1 records a registration and keeps the link as the
 * current control connection, and anything else runs the scripted relay handshake and then pipes
 * to a queued Viewer socket. A Viewer-port connection is queued, and a code 5 goes out on the
 * control link. Descriptors, records and the script sit under one recursive mutex, and stop()
 * wakes, joins and closes everything in a fixed order.
 */
#include "fake_id_server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>

#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kolvo::idserver {

namespace {
// Upper bound on the 64-bit length word readMessage accepts, 10 × 1024 × 1024 bytes.
constexpr qint64 MaxMessage = 10485760;
// Budget for each readExact during registration and relay reads; the relay hold-back wait is this
// plus 40 s, so 60 s.
constexpr int ReadMs = 20000;
// Cap on the int32 block length the host sends during a relay handshake, 1 MiB.
constexpr qint32 MaxBlock = 1 << 20;
// Each poll waits at most 100 ms, so every loop rechecks fStop and its deadline about ten times a
// second.
constexpr int PollMs = 100;

bool loopbackAddress(const QString &address, sockaddr_in &sa)
{
    // The port stays zero here; callers set it afterwards.
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr) != 1)
        return false;
    // Never anything outside 127/8.
    return (ntohl(sa.sin_addr.s_addr) >> 24) == 127;
}

// Polls until count() reaches wanted or ms pass.
bool waitForCount(const std::function<int()> &count, int wanted, int ms)
{
    // The count is checked before the clock, so a target already met returns true even with ms 0.
    // The 20 ms sleep lets the wait overshoot by about that much.
    QElapsedTimer t;
    t.start();
    while (count() < wanted) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// A TCP socket and sa set to address:port; -1 when the address is not a
// loopback one or no socket can be made.
int loopbackSocket(const QString &address, quint16 port, sockaddr_in &sa)
{
    // The address is checked before a socket exists, so a rejected address leaks no descriptor.
    if (!loopbackAddress(address, sa))
        return -1;
    sa.sin_port = htons(port);
    // SOCK_CLOEXEC keeps the descriptor out of processes the tests exec.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A listening socket on a loopback address; -1 on failure.
int listenSocket(const QString &address, quint16 port, int backlog, quint16 &bound)
{
    sockaddr_in sa;
    const int fd = loopbackSocket(address, port, sa);
    if (fd < 0)
        return -1;
    // Lets a fixed port be rebound while an earlier socket lingers; the result is ignored.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    // getsockname reads back the real port, which is the only way to learn it when port 0 let the
    // kernel choose.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(sa.sin_port);
    return fd;
}

// The frame is an 8-byte little-endian length, then the body. A length of 0, a negative length or
// one over MaxMessage fails before any body read. Head and body each get their own 20 s, so a read
// can take up to 40 s.
bool readMessage(int fd, QByteArray &bytes)
{
    QByteArray head;
    if (!readExact(fd, 8, head, ReadMs))
        return false;
    const qint64 length = wire::readInt64LE(head);
    if (length < 1 || length > MaxMessage)
        return false;
    return readExact(fd, length, bytes, ReadMs);
}
} // namespace

// Adds size minus the current text size as 'x' characters to stringParam; text already at least
// size is left as is. For example, 300 bytes and size 400 gives 100 characters. msg is a copy, so
// the caller's message is untouched.
QByteArray filledMessage(wire::Message msg, int size)
{
    const int plain = msg.toXml().size();
    if (plain < size)
        msg.stringParam += QString(size - plain, QLatin1Char('x'));
    return msg.toXml();
}

// EINTR is retried, and any other error or a zero-byte send returns false. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of SIGPIPE. Empty input returns true at once.
bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The deadline covers the whole read, not each chunk. recv asks only for the bytes still missing,
// so it never consumes the next frame. On failure, out keeps whatever partial bytes arrived; n of
// 0 succeeds at once.
bool readExact(int fd, qint64 n, QByteArray &out, int ms)
{
    out.clear();
    QElapsedTimer t;
    t.start();
    char buf[65536];
    while (out.size() < n) {
        const qint64 left = ms - t.elapsed();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, int(qMin<qint64>(left, PollMs)));
        // An interrupted poll is treated like a timeout and retried.
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        const ssize_t got = ::recv(fd, buf, size_t(qMin<qint64>(n - out.size(), qint64(sizeof buf))), 0);
        if (got <= 0)
            return false;
        out.append(buf, int(got));
    }
    return true;
}

// Data that arrives is drained and thrown away. A recv error counts as closed, the same as end of
// stream.
bool waitClosed(int fd, int ms)
{
    QElapsedTimer t;
    t.start();
    char buf[65536];
    while (t.elapsed() < ms) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, PollMs);
        if (r <= 0)
            continue;
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            return true;
    }
    return false;
}

// The connect blocks. The descriptor is closed on failure, so -1 is the only failure result.
int connectTo(const QString &address, quint16 port)
{
    sockaddr_in sa;
    const int fd = loopbackSocket(address, port, sa);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Wall-clock start, the zero point of elapsedMs and Registration::atMs.
FakeIdServer::FakeIdServer()
    : fStartMs(QDateTime::currentMSecsSinceEpoch())
{
}

FakeIdServer::~FakeIdServer()
{
    // stop() may already have run; a second run finds no threads to join and no descriptors to
    // close.
    stop();
}

qint64 FakeIdServer::elapsedMs() const
{
    return QDateTime::currentMSecsSinceEpoch() - fStartMs;
}

// Every thread is kept so stop() can join it. The lock guards against accept threads pushing while
// stop() swaps the vector out.
void FakeIdServer::startThread(std::function<void()> f)
{
    QMutexLocker lock(&fLock);
    fThreads.emplace_back(std::move(f));
}

quint16 FakeIdServer::listenControl(const QString &address, quint16 port)
{
    return listenOn(address, port, false);
}

quint16 FakeIdServer::listenViewer()
{
    return listenOn(QStringLiteral("127.0.0.1"), 0, true);
}

// Returns 0 on failure. The listening fd is recorded before its thread starts, so stop() closes it
// only after the accept loop has ended. address and bound are captured so each Registration names
// the socket it came in on.
quint16 FakeIdServer::listenOn(const QString &address, quint16 port, bool viewer)
{
    quint16 bound = 0;
    const int fd = listenSocket(address, port, 64, bound);
    if (fd < 0)
        return 0;
    {
        QMutexLocker lock(&fLock);
        fListenFds.push_back(fd);
    }
    startThread([this, fd, address, bound, viewer] { acceptLoop(fd, viewer, address, bound); });
    return bound;
}

// fStop goes first so every loop exits at its next poll. shutdown then wakes threads blocked in
// recv or send. Threads are joined outside fLock because they take it themselves.
void FakeIdServer::stop()
{
    fStop = true;
    std::vector<std::thread> threads;
    {
        QMutexLocker lock(&fLock);
        // Wake every connection thread blocked on its descriptor.
        if (fControlFd >= 0)
            ::shutdown(fControlFd, SHUT_RDWR);
        for (int fd : fOpenFds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(fThreads);
    }
    for (std::thread &t : threads)
        t.join();
    QMutexLocker lock(&fLock);
    // Listening and queued Viewer sockets are closed only after the accept loops have stopped, so
    // no loop polls a closed descriptor.
    for (int fd : fListenFds)
        closeFd(fd);
    fListenFds.clear();
    for (int fd : fPendingViewers)
        closeFd(fd);
    fPendingViewers.clear();
    // Threads started while joining.
    if (!fThreads.empty()) {
        // Joined without the lock for the same reason as the first batch.
        threads.swap(fThreads);
        lock.unlock();
        for (std::thread &t : threads)
            t.join();
    }
}

// Each accepted fd enters fOpenFds so stop() can shut it, and TCP_NODELAY sends small frames at
// once. A Viewer fd is queued before its code 5, so the relay the host opens finds it. With no
// control link, sendCode fails and the Viewer just stays queued.
void FakeIdServer::acceptLoop(int listenFd, bool viewer, QString address, quint16 port)
{
    while (!fStop) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, PollMs) <= 0)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            QMutexLocker lock(&fLock);
            fOpenFds.insert(fd);
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (viewer) {
            QString host;
            {
                QMutexLocker lock(&fLock);
                fPendingViewers.push_back(fd);
                host = fRelayHost;
            }
            sendCode(5, host);
            if (fStopAfterRelay)
                sendCode(4);
        } else {
            startThread([this, fd, address, port] { serveConnection(fd, address, port); });
        }
    }
}

// A failed read, from a timeout or a bad length, closes the socket. Any int param other than 1 is
// handled as a relay.
void FakeIdServer::serveConnection(int fd, QString address, quint16 port)
{
    QByteArray bytes;
    if (!readMessage(fd, bytes)) {
        closeFd(fd);
        return;
    }
    const wire::Message msg = wire::Message::fromXml(bytes);
    if (msg.intParam == 1) {
        Registration reg;
        reg.localAddress = address;
        reg.localPort = port;
        reg.atMs = elapsedMs();
        reg.raw = bytes;
        reg.msg = msg;
        serveControl(fd, reg);
    } else {
        serveRelay(fd, msg);
    }
}

// The registration is recorded even when the link is closed right away. A newer registration shuts
// the previous control socket, and that socket's thread then finds fControlFd changed and leaves
// it alone.
void FakeIdServer::serveControl(int fd, const Registration &reg)
{
    {
        QMutexLocker lock(&fLock);
        fRegistrations.append(reg);
        if (fCloseAfterRegistration) {
            closeFd(fd);
            return;
        }
        if (fControlFd >= 0)
            ::shutdown(fControlFd, SHUT_RDWR);
        fControlFd = fd;
    }
    ++fControlCount;
    // The host sends nothing after its registration: wait for the close.
    char buf[4096];
    // stop() and closeControl() end this loop through shutdown, which makes recv return 0.
    while (!fStop) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, PollMs);
        if (r <= 0)
            continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
    QMutexLocker lock(&fLock);
    if (fControlFd == fd)
        fControlFd = -1;
    closeFd(fd);
}

// Script and message bytes are copied under the lock, so a later setRelayScript does not change a
// handshake already running. The messages are built here when no script has been set.
void FakeIdServer::serveRelay(int fd, const wire::Message &hello)
{
    RelayScript script;
    QByteArray firstBytes;
    QByteArray secondBytes;
    {
        QMutexLocker lock(&fLock);
        if (fFirstBytes.isNull())
            makeRelayMessages();
        script = fScript;
        firstBytes = fFirstBytes;
        secondBytes = fSecondBytes;
    }
    RelayRecord rec;
    rec.hello = hello;
    rec.gotHello = true;
    QElapsedTimer t;
    t.start();
    // Called once on each path. The time is measured from handshake start, so it includes delayMs.
    auto finish = [&](bool hostClosed) {
        rec.closedByHost = hostClosed;
        rec.closedAfterMs = t.elapsed();
        QMutexLocker lock(&fLock);
        fRelays.append(rec);
    };
    if (script.delayMs > 0)
        QThread::msleep(ulong(script.delayMs));

    const qint64 firstLength = script.firstLength >= 0 ? script.firstLength : firstBytes.size();
    writeAll(fd, wire::int64LE(firstLength));
    // All but the last holdBackFirst bytes go out, then the thread waits up to 60 s for the host
    // to close. For example, 10485760 bytes with holdBackFirst 1 sends 10485759. qMax keeps the
    // count from going negative.
    if (script.sendFirstBody && script.holdBackFirst > 0) {
        writeAll(fd, QByteArray::fromRawData(firstBytes.constData(), qMax(0, firstBytes.size() - script.holdBackFirst)));
        finish(waitClosed(fd, ReadMs + 40000));
        closeFd(fd);
        return;
    }
    if (script.sendFirstBody)
        writeAll(fd, firstBytes);
    // Both at once, whatever the host has read so far.
    writeAll(fd, wire::int64LE(secondBytes.size()));
    writeAll(fd, secondBytes);
    const QByteArray key = wire::utf16le(script.key);
    // A key length of -1 sends the real size, and any other value goes out as is. The key body
    // follows only when the word matches it. For example, "relay-key" is 9 characters, which is 18
    // bytes in UTF-16LE.
    writeAll(fd, wire::int32BE(script.keyLength >= 0 || script.keyLength < -1 ? script.keyLength : key.size()));
    if (script.keyLength == -1 || script.keyLength == key.size())
        writeAll(fd, key);

    // int32 BE length, then that many bytes.
    auto readBlock = [fd](QByteArray &out) {
        QByteArray word;
        if (!readExact(fd, 4, word, ReadMs))
            return false;
        const qint32 n = wire::readInt32BE(word);
        // A negative length or one over 1 MiB fails before reading; 0 yields an empty block.
        return n >= 0 && n <= MaxBlock && readExact(fd, n, out, ReadMs);
    };
    rec.gotIpList = readBlock(rec.ipList);
    // The ack is sent only after the IP list arrives, and the answer is read only after the ack.
    // Any failure here, a timeout included, is recorded with closedByHost set.
    rec.gotAnswer = rec.gotIpList && writeAll(fd, wire::int32BE(script.ack)) && readBlock(rec.answer);
    if (!rec.gotAnswer) {
        finish(true);
        closeFd(fd);
        return;
    }

    // Every Viewer is queued before its code 5 goes out, so its relay finds
    // it here; a relay asked for by a test alone has none and is closed.
    int viewerFd = -1;
    {
        QMutexLocker lock(&fLock);
        // The oldest queued Viewer pairs with this relay.
        if (!fPendingViewers.empty()) {
            viewerFd = fPendingViewers.front();
            fPendingViewers.pop_front();
        }
    }
    rec.paired = viewerFd >= 0;
    // The record is appended before piping, so waitForRelays sees the relay while the pipe runs.
    finish(false);
    if (viewerFd < 0) {
        closeFd(fd);
        return;
    }
    // Pipe both ways until either side closes.
    char buf[65536];
    bool open = true;
    while (open && !fStop) {
        pollfd p[2] = {{fd, POLLIN, 0}, {viewerFd, POLLIN, 0}};
        const int r = ::poll(p, 2, PollMs);
        if (r <= 0)
            continue;
        for (int i = 0; i < 2 && open; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (got <= 0 || !writeAll(p[1 - i].fd, QByteArray::fromRawData(buf, int(got))))
                open = false;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::shutdown(viewerFd, SHUT_RDWR);
    closeFd(fd);
    closeFd(viewerFd);
}

// The fd leaves fOpenFds and is closed under one lock. That way stop() never shuts down a number
// closed and reused by something else. The recursive mutex lets callers that already hold fLock
// call this.
void FakeIdServer::closeFd(int fd)
{
    QMutexLocker lock(&fLock);
    fOpenFds.erase(fd);
    ::close(fd);
}

void FakeIdServer::setRelayHost(const QString &host)
{
    QMutexLocker lock(&fLock);
    fRelayHost = host;
}

// The messages are rebuilt under the same lock, so relays always copy a script with its own bytes.
void FakeIdServer::setRelayScript(const RelayScript &script)
{
    QMutexLocker lock(&fLock);
    fScript = script;
    makeRelayMessages();
}

// Needs fLock held. Padding is applied after filling, as spaces appended beyond the message text.
// For example, 300 bytes of text with padFirstTo 1000 gets 700 spaces.
void FakeIdServer::makeRelayMessages()
{
    wire::Message first;
    first.code = fScript.firstCode;
    first.data = wire::versionRecord(fScript.build);
    fFirstBytes = filledMessage(first, fScript.fillFirstTo);
    if (fScript.padFirstTo > fFirstBytes.size())
        fFirstBytes.append(QByteArray(fScript.padFirstTo - fFirstBytes.size(), ' '));
    wire::Message second;
    second.code = 2;
    second.stringParam = QStringLiteral("unused");
    fSecondBytes = filledMessage(second, fScript.fillSecondTo);
}

// A copy, so callers iterate without holding the lock.
QList<Registration> FakeIdServer::registrations()
{
    QMutexLocker lock(&fLock);
    return fRegistrations;
}

bool FakeIdServer::waitForRegistrations(int count, int ms)
{
    return waitForCount([this] { return registrations().size(); }, count, ms);
}

// The lock is held through the write, so sends never interleave and the control fd cannot change
// mid-write. A blocked write also stalls everything else that takes fLock.
bool FakeIdServer::sendRaw(const QByteArray &bytes)
{
    QMutexLocker lock(&fLock);
    return fControlFd >= 0 && writeAll(fControlFd, bytes);
}

bool FakeIdServer::sendMessage(const wire::Message &msg)
{
    const QByteArray xml = msg.toXml();
    return sendRaw(wire::int64LE(xml.size()) + xml);
}

bool FakeIdServer::sendCode(qint32 code, const QString &stringParam)
{
    wire::Message msg;
    msg.code = code;
    msg.stringParam = stringParam;
    return sendMessage(msg);
}

bool FakeIdServer::controlOpen() const
{
    QMutexLocker lock(&fLock);
    return fControlFd >= 0;
}

// Only shuts the socket down; the control thread then clears fControlFd and closes it, so
// controlOpen() can stay true briefly.
void FakeIdServer::closeControl()
{
    QMutexLocker lock(&fLock);
    if (fControlFd >= 0)
        ::shutdown(fControlFd, SHUT_RDWR);
}

// The whole buffer is one piece with no pause, repeated until ms have passed.
bool FakeIdServer::startControlFlood(const QByteArray &bytes, int ms)
{
    return startControlStream(bytes, bytes.size(), 0, ms);
}

// One-byte pieces with repeatMs 0, so a single pass.
bool FakeIdServer::startControlDrip(const QByteArray &bytes, int intervalMs)
{
    return startControlStream(bytes, 1, intervalMs, 0);
}

// dup gives the stream thread its own descriptor, which stays valid when the control thread closes
// fControlFd. shutdown on the shared socket still stops it.
bool FakeIdServer::startControlStream(const QByteArray &bytes, int pieceBytes, int intervalMs, int repeatMs)
{
    int fd = -1;
    {
        QMutexLocker lock(&fLock);
        if (fControlFd >= 0)
            fd = ::dup(fControlFd);
    }
    if (fd < 0 || bytes.isEmpty())
        return false;
    startThread([this, fd, bytes, pieceBytes, intervalMs, repeatMs] {
        QElapsedTimer t;
        t.start();
        qint64 at = 0;
        bool open = true;
        while (open && !fStop) {
            // With repeatMs 0 the elapsed-time test always holds, so the stream stops after one
            // pass; otherwise it restarts at 0.
            if (at == bytes.size()) {
                if (t.elapsed() >= repeatMs)
                    break;
                at = 0;
            }
            const qint64 piece = qMin<qint64>(pieceBytes, bytes.size() - at);
            qint64 sent = 0;
            // Non-blocking, so that a host that stops reading never holds the
            // fake's stop.
            while (sent < piece && !fStop && (repeatMs == 0 || t.elapsed() < repeatMs)) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, PollMs) <= 0)
                    continue;
                const ssize_t n = ::send(fd, bytes.constData() + at + sent, size_t(piece - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                // EAGAIN can follow a successful poll when the buffer fills in between.
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (n <= 0) {
                    open = false;
                    break;
                }
                sent += n;
            }
            // Only what was really sent moves at forward.
            at += sent;
            if (repeatMs > 0 && t.elapsed() >= repeatMs)
                break;
            if (intervalMs > 0)
                QThread::msleep(ulong(intervalMs));
        }
        ::close(fd);
    });
    return true;
}

QList<RelayRecord> FakeIdServer::relays()
{
    QMutexLocker lock(&fLock);
    return fRelays;
}

bool FakeIdServer::waitForRelays(int count, int ms)
{
    return waitForCount([this] { return relays().size(); }, count, ms);
}

// A listener with backlog 0 that is never accepted. Four non-blocking connects fill its queue, and
// their results are ignored. The 200 ms sleep gives those handshakes time to settle before a test
// connects.
StuckListener::StuckListener()
{
    fFd = listenSocket(QStringLiteral("127.0.0.1"), 0, 0, fPort);
    if (fFd < 0)
        return;
    sockaddr_in sa;
    loopbackAddress(QStringLiteral("127.0.0.1"), sa);
    sa.sin_port = htons(fPort);
    // Fill the accept queue; later SYNs are dropped and connects hang.
    for (int i = 0; i < 4; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        fFillers.push_back(c);
    }
    QThread::msleep(200);
}

// The filler sockets close before the listener.
StuckListener::~StuckListener()
{
    for (int c : fFillers)
        ::close(c);
    if (fFd >= 0)
        ::close(fFd);
}

} // namespace kolvo::idserver
