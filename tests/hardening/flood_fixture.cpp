/*
 * Runs the service of the test's build and measures it: startFloodService merges extra environment
 * into the no-quarantine set, and peak and held resident memory are read from the service's pid
 * and checked against ceilings before a fresh logon is required. RefusalsHeard tallies refusals
 * per network under a mutex so flooder threads can add at once, and expectEveryRefusalChecked
 * compares that tally with the failed checks the service logged. RawSettingsClient speaks to the
 * settings endpoint over a Unix stream socket, each read or write bounded by poll; open sends the
 * handshake word, and frames are an 8-byte big-endian length followed by the compressed block.
 */
#include "flood_fixture.h"

#include "common/framed_block.h"
#include "common/tcp_socket.h"
#include "common/local_endpoint.h"
#include "relix/relix_settings_client.h"
#include "relix/relix_settings_codes.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>

#include <algorithm>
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
    // The bytes of v in big-endian order, so 1 becomes 00 00 00 01, the handshake word both sides
    // exchange.
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian<qint32>(v, b.data());
    return b;
}

} // namespace

namespace {

// A moment for what the last step set going to finish, so that the peak
// taken before a flood is the service at rest.
constexpr int SettleMs = 300;

} // namespace

void FloodFixture::startFloodService(const QProcessEnvironment &extra)
{
    fHostExe = hostExecutable(GetParam());
    QProcessEnvironment env = noQuarantineEnvironment();
    // insert replaces an existing key, so a variable in extra overrides the same one from the
    // no-quarantine set.
    for (const QString &k : extra.keys())
        env.insert(k, extra.value(k));
    startScreenService(env);
}

qint64 FloodFixture::peakKb() const
{
    return peakResidentKb(fService.pid());
}

qint64 FloodFixture::settledPeakKb()
{
    // VmHWM never falls, so the pause can only let work still in flight raise the baseline before
    // it is taken.
    QThread::msleep(SettleMs);
    return peakKb();
}

void FloodFixture::expectWithinCeiling(qint64 before, qint64 ceiling)
{
    // The peak is read before the fresh logon at the end, so that logon's own cost is not counted
    // as flood growth.
    const qint64 peak = peakKb();
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, ceiling) << before << " kB before, " << peak << " kB at the peak";
    RecordProperty("peak_growth_kb", int(peak - before));
    QThread::msleep(AfterSettleMs);
    const qint64 held = residentKb(fService.pid());
    EXPECT_LT(held - before, AfterCeilingKb) << before << " kB before, " << held << " kB held " << AfterSettleMs
                                             << " ms after";
    RecordProperty("held_after_kb", int(held - before));
    ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
    EXPECT_TRUE(logonOk().valid());
}

void FloodFixture::startThrottledService(int baseDelayMs)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QString::number(baseDelayMs));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.host.debug=true"));
    // Into a file: a pipe that nobody reads while the test runs would stall
    // the service's debug output.
    fService.setErrorFile(fEnv.root() + QStringLiteral("/service.err"));
    startFloodService(env);
}

void FloodFixture::stopService()
{
    fService.terminate();
    if (!fService.waitForExit(5000))
        fService.kill();
}

void RefusalsHeard::add(const QString &source, int refusals)
{
    // Zero or negative counts return early, so they never create a map entry for their network.
    if (refusals <= 0)
        return;
    QMutexLocker lock(&fLock);
    // Sources that fall in the same network share one key and their counts add up.
    fByNetwork[TTCPSocket::networkText(source)] += refusals;
}

QMap<QString, int> RefusalsHeard::byNetwork()
{
    QMutexLocker lock(&fLock);
    return fByNetwork;
}

int RefusalsHeard::total()
{
    int all = 0;
    // byNetwork returns a copy taken under the lock, so the sum runs without holding it.
    for (int n : byNetwork())
        all += n;
    return all;
}

void FloodFixture::expectEveryRefusalChecked(RefusalsHeard &heard)
{
    // value() yields 0 for a network the log never names, so any refusal heard there fails the
    // expectation.
    const QMap<QString, int> logged = failedChecksLoggedByNetwork();
    const QMap<QString, int> refused = heard.byNetwork();
    for (auto it = refused.cbegin(); it != refused.cend(); ++it)
        EXPECT_LE(it.value(), logged.value(it.key()))
            << "peers of " << it.key().toStdString()
            << " heard \"wrong password\" for a password nobody checked";
}

FloodFixture::TimedLogons FloodFixture::timedLogons(const QString &password, int count, int withinMs, int pauseMs,
                                                    int maxFailures)
{
    TimedLogons out;
    for (int i = 0; i < count; ++i) {
        kolvo::viewer::LogonOptions o;
        o.passwords = QStringList{password};
        o.deadlineMs = withinMs;
        QElapsedTimer took;
        took.start();
        const kolvo::viewer::LogonResult r = viewer().logon(kolvo::viewer::Viewer::newSessionId(), o);
        const qint64 ms = took.elapsed();
        out.slowestMs = std::max(out.slowestMs, ms);
        // A success slower than withinMs is listed as a failure too, with whatever error text the
        // result carries.
        if (r.ok() && ms <= withinMs) {
            ++out.succeeded;
        } else {
            out.failures << QStringLiteral("logon %1 after %2 ms: %3").arg(i).arg(ms).arg(r.error);
            // With maxFailures 2 the loop stops at the third failure; the pause still follows
            // every logon that does not break.
            if (out.failures.size() > maxFailures)
                break; // decided
        }
        QThread::msleep(pauseMs);
    }
    return out;
}

QString FloodFixture::settingsEndpoint()
{
    fEnv.applyToThisProcess();
    QString name;
    waitFor(
        [&] {
            // Polled for up to 10 s; an empty name is returned when no endpoint appears in that
            // time.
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
            // Each attempt builds a fresh client, and its destructor closes the socket when the
            // lambda returns.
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
    // snprintf cuts a path longer than sun_path rather than overrunning it.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", TLocalEndpoint::path(fEndpoint).toLocal8Bit().constData());
    // A failed socket() is caught here too, before the descriptor is used.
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
        // Each poll may wait the full ms, so a word arriving in pieces can take longer than ms in
        // all.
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
        // With ms 0 this returns false at once unless data or the close is already pending.
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char buf[65536];
        const ssize_t r = ::recv(fFd, buf, sizeof buf, 0);
        // recv of 0 is the orderly close and a negative value an error; both count as closed.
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
        // Only the 8-byte length is read: a zero length is a keep-alive and is skipped, while a
        // positive one returns true with its block left unread on the socket.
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
        // A hang-up or error reported alongside writability ends the send rather than looping on
        // it.
        if (::poll(&p, 1, ms) <= 0 || (p.revents & (POLLERR | POLLHUP)))
            return false;
        const ssize_t w = ::send(fFd, bytes.constData() + done, size_t(bytes.size() - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN and EINTR just retry through poll; a return of 0 also loops.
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
    // Resetting to -1 makes a second close, such as the destructor's after open fails, do nothing.
    fFd = -1;
}

QByteArray RawSettingsClient::frameOfEmptyRecords(int code, int count)
{
    const QByteArray one = kolvo::framed::recordBytes(code, QByteArray());
    QByteArray plain;
    plain.reserve(one.size() * count);
    for (int i = 0; i < count; ++i)
        plain.append(one);
    // All count records go into one block, so a single frame can carry many requests; count 0
    // compresses an empty buffer.
    const QByteArray block = kolvo::framed::compressBlock(plain, false);
    QByteArray frame(8, Qt::Uninitialized);
    qToBigEndian<qint64>(block.size(), frame.data());
    return frame + block;
}

} // namespace kolvo::test
