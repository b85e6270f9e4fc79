#include "flood_fixture.h"

#include "common/framed_block.h"
#include "common/local_endpoint.h"
#include "relix/relix_settings_client.h"
#include "relix/relix_settings_codes.h"

#include <QtEndian>

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kolvo::test {

namespace {

QByteArray be32(qint32 v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian<qint32>(v, b.data());
    return b;
}

} // namespace

void FloodFixture::startFloodService()
{
    startScreenService(noQuarantineEnvironment());
}

qint64 FloodFixture::peakKb() const
{
    return peakResidentKb(fService.pid());
}

QString FloodFixture::settingsEndpoint()
{
    fEnv.applyToThisProcess();
    QString name;
    waitFor(
        [&] {
            name = TRelixSettingsClient::findHostIpc();
            return !name.isEmpty();
        },
        10000);
    return name;
}

bool FloodFixture::settingsServed()
{
    const QString endpoint = settingsEndpoint();
    return waitFor(
        [&] {
            RawSettingsClient c(endpoint);
            if (!c.open() || !c.handshakeAnswered(2000))
                return false;
            // One status request; its reply is a frame of its own.
            return c.send(RawSettingsClient::frameOfEmptyRecords(TSettingsIpc::GetStatus, 1), 2000) &&
                   c.frameWithin(3000);
        },
        10000);
}

bool RawSettingsClient::open()
{
    close();
    fFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", TLocalEndpoint::path(fEndpoint).toLocal8Bit().constData());
    if (fFd < 0 || ::connect(fFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    // A server that closes at once may have done so before the word goes:
    // its close is what the caller then sees.
    send(be32(1), 2000);
    return true;
}

bool RawSettingsClient::handshakeAnswered(int ms)
{
    QByteArray got;
    while (got.size() < 4) {
        pollfd p{fFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char buf[4];
        const ssize_t r = ::recv(fFd, buf, size_t(4 - got.size()), 0);
        if (r <= 0)
            return false;
        got.append(buf, int(r));
    }
    return got == be32(1);
}

bool RawSettingsClient::closedWithin(int ms)
{
    // Whatever the server wrote before its close is passed over.
    for (;;) {
        pollfd p{fFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char buf[65536];
        const ssize_t r = ::recv(fFd, buf, sizeof buf, 0);
        if (r <= 0)
            return true;
    }
}

bool RawSettingsClient::frameWithin(int ms)
{
    QByteArray got;
    for (;;) {
        while (got.size() < 8) {
            pollfd p{fFd, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0)
                return false;
            char buf[8];
            const ssize_t r = ::recv(fFd, buf, size_t(8 - got.size()), 0);
            if (r <= 0)
                return false;
            got.append(buf, int(r));
        }
        if (qFromBigEndian<qint64>(got.constData()) > 0)
            return true;
        got.clear();
    }
}

bool RawSettingsClient::send(const QByteArray &bytes, int ms)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        pollfd p{fFd, POLLOUT, 0};
        if (::poll(&p, 1, ms) <= 0 || (p.revents & (POLLERR | POLLHUP)))
            return false;
        const ssize_t w = ::send(fFd, bytes.constData() + done, size_t(bytes.size() - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (w > 0)
            done += w;
    }
    return true;
}

void RawSettingsClient::close()
{
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
}

QByteArray RawSettingsClient::frameOfEmptyRecords(int code, int count)
{
    const QByteArray one = kolvo::framed::recordBytes(code, QByteArray());
    QByteArray plain;
    plain.reserve(one.size() * count);
    for (int i = 0; i < count; ++i)
        plain.append(one);
    const QByteArray block = kolvo::framed::compressBlock(plain, false);
    QByteArray frame(8, Qt::Uninitialized);
    qToBigEndian<qint64>(block.size(), frame.data());
    return frame + block;
}

} // namespace kolvo::test
