#include "relix/relix_wire.h"

#include "common/my_message.h"
#include "common/my_socket_base.h"
#include "common/tick_count.h"
#include "common/version_class.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QtEndian>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

namespace relix {

namespace {
int positiveFromEnv(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

int portFromSeam(int index, int fallback)
{
    const QStringList parts = qEnvironmentVariable(TestPortsVariable).split(QLatin1Char(','));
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
        QThread::msleep(ulong(qMin<qint64>(left, StopPollMs)));
    }
}

bool readBytes(TMySocketBase &aSocket, qint64 n, QByteArray &aOut, QThread *aThread, qint64 aDeadlineTick)
{
    aOut.clear();
    if (n < 0)
        return false;
    qint64 lastGrowth = TTickCount::getTickCount();
    while (aOut.size() < n) {
        const qint64 now = TTickCount::getTickCount();
        if (aThread->isInterruptionRequested() || (aDeadlineTick > 0 && now > aDeadlineTick) ||
            now - lastGrowth > aSocket.fReadTimeout)
            return false;
        takeSocketNotices();
        if (!aSocket.checkForDataOnSource(DataPollMs)) {
            if (aSocket.isTerminated() || !aSocket.isRunning())
                return false;
            continue;
        }
        const qint64 available = aSocket.bufferedBytes();
        QByteArray part;
        if (!aSocket.readData(qMin(available, n - aOut.size()), part))
            return false;
        aOut += part;
        lastGrowth = TTickCount::getTickCount();
    }
    return true;
}

bool readMessage(TMySocketBase &aSocket, QByteArray &aBytes, QThread *aThread, qint64 aDeadlineTick)
{
    QByteArray head;
    if (!readBytes(aSocket, 8, head, aThread, aDeadlineTick))
        return false;
    const qint64 length = qFromLittleEndian<qint64>(head.constData());
    if (length < 1 || length > MaxMessageBytes)
        return false;
    return readBytes(aSocket, length, aBytes, aThread, aDeadlineTick);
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
    return aSocket.writeInt64(aBytes.size(), TByteOrder::Little) && aSocket.writeData(aBytes);
}

bool isValidHost(const QString &aHost)
{
    if (aHost.isEmpty() || aHost.size() > 253)
        return false;
    QHostAddress address;
    if (address.setAddress(aHost))
        return true;
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    const QStringList labels = aHost.split(QLatin1Char('.'));
    for (const QString &l : labels) {
        if (!label.match(l).hasMatch())
            return false;
    }
    return true;
}

} // namespace relix
