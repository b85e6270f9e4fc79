/*
 * Implements the helpers shared by the ID-server link threads. These are environment overrides for
 * the ports and the silence limit, interruptible sleeps, the hello and the framed write, host
 * checks, and a process-wide byte budget. THold draws its share from that budget. feed alternates
 * between reserving the bytes the reader holds and reading at most one chunk of what the reader
 * still wants, so every reader's buffered bytes together stay within the budget.
 */
#include "relix/relix_wire.h"

#include "common/my_message.h"
#include "common/my_socket_base.h"
#include "common/tick_count.h"
#include "common/version_class.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

namespace relix {

namespace {
int positiveFromEnv(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).toInt(&ok);
    // Zero, negative or unparsable values fall back: "0" or "abc" keeps 75000 for the silence
    // limit.
    return ok && value > 0 ? value : fallback;
}

int portFromSeam(int index, int fallback)
{
    const QStringList parts = qEnvironmentVariable(TestPortsVariable).split(QLatin1Char(','));
    // Example: "7000,7443" gives 7000 and 7443, while "7000" or "1,2,3" leaves both defaults. A
    // single part outside 1..65535 falls back on its own.
    if (parts.size() != 2)
        return fallback;
    bool ok = false;
    const int port = parts.at(index).trimmed().toInt(&ok);
    return ok && port > 0 && port < 65536 ? port : fallback;
}
} // namespace

int defaultPort()
{
    return portFromSeam(0, DefaultPort);
}

int fallbackPort()
{
    return portFromSeam(1, FallbackPort);
}

int silenceLimitMs()
{
    return positiveFromEnv(TestSilenceVariable, SilenceLimitMs);
}

void takeSocketNotices()
{
    // Only queued slot calls for objects of the calling thread run here, not a full event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

bool sleepUnlessInterrupted(QThread *aThread, int ms)
{
    const qint64 end = TTickCount::getTickCount() + ms;
    for (;;) {
        if (aThread->isInterruptionRequested())
            return false;
        const qint64 left = end - TTickCount::getTickCount();
        if (left <= 0)
            return true;
        // Each slice is the shorter of the time left and StopPollMs, so a stop is seen within
        // about StopPollMs.
        QThread::msleep(ulong(qMin<qint64>(left, StopPollMs)));
    }
}

namespace {
QSemaphore &heldBudget()
{
    // One semaphore serves the whole process. It is created on first use with 11534336 permits,
    // one per byte.
    static QSemaphore budget{int(HeldMessageBudgetBytes)};
    return budget;
}
} // namespace

bool THold::resize(qint64 aBytes, QThread *aThread, qint64 aDeadlineTick)
{
    // The clamp makes a request above the budget take the whole budget; an unclamped request could
    // never be granted.
    aBytes = qBound<qint64>(0, aBytes, HeldMessageBudgetBytes);
    if (aBytes <= fBytes) {
        // Shrinking gives bytes back at once and never waits.
        heldBudget().release(int(fBytes - aBytes));
        fBytes = aBytes;
        return true;
    }
    const int more = int(aBytes - fBytes);
    for (;;) {
        // Example: growing from 1000 to 5000 bytes waits for 4000 permits in tries of StopPollMs.
        // Between tries a stop or a passed deadline gives up, and fBytes stays at 1000.
        if (heldBudget().tryAcquire(more, StopPollMs)) {
            fBytes = aBytes;
            return true;
        }
        if ((aThread && aThread->isInterruptionRequested()) ||
            (aDeadlineTick > 0 && TTickCount::getTickCount() > aDeadlineTick))
            return false;
    }
}

bool feed(TMySocketBase &aSocket, TReader &aReader, THold &aHold, QThread *aThread)
{
    QByteArray chunk;
    for (;;) {
        if (aReader.failed())
            return false;
        // Reserved before the body is read, given back once it is let go.
        if (!aHold.resize(aReader.heldBytes(), aThread, aSocket.fReadDeadline.load()))
            return false;
        const qint64 wanted = aReader.wanted();
        // Zero means the message is complete and its share stays held.
        if (wanted == 0)
            return true;
        // Unlike resize, this step needs aThread to be non-null.
        if (aThread->isInterruptionRequested())
            return false;
        if (!aSocket.readData(qMin<qint64>(wanted, ReadChunkBytes), chunk))
            return false;
        aReader.take(chunk.constData(), chunk.size());
    }
}

QByteArray helloMessage(qint64 aIntParam, const QString &aPinHash, const QString &aRelixId)
{
    TMyMessage msg;
    msg.code = CodeHello;
    msg.int_param = aIntParam;
    msg.string_param_2 = aPinHash;
    {
        // Relay threads read the record while a control thread sets the ID.
        TVersion *current = TVersion::current();
        QMutexLocker lock(current->fMutex);
        // The version record is process-wide and keeps this ID, so later hellos with an empty
        // aRelixId still send it.
        if (!aRelixId.isEmpty())
            current->fId = aRelixId;
        current->serialize(msg.data);
    }
    QByteArray bytes;
    msg.serialize(bytes);
    return bytes;
}

bool writeMessage(TMySocketBase &aSocket, const QByteArray &aBytes)
{
    // The frame is the length as a little-endian int64 followed by the bytes; the call fails if
    // either write fails.
    return aSocket.writeInt64(aBytes.size(), TByteOrder::Little) && aSocket.writeData(aBytes);
}

bool isValidHost(const QString &aHost)
{
    if (aHost.isEmpty() || aHost.size() > 253)
        return false;
    QHostAddress address;
    if (address.setAddress(aHost))
        return true;
    // Each dot-separated label has 1 to 63 letters, digits or hyphens and does not start or end
    // with a hyphen. An empty label, as in "a..b" or a trailing dot, fails.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    const QStringList labels = aHost.split(QLatin1Char('.'));
    for (const QString &l : labels) {
        if (!label.match(l).hasMatch())
            return false;
    }
    return true;
}

} // namespace relix
