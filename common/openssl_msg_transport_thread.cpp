/*
 * Runs the TLS handshake on the given socket, swaps a version word with the peer, then alternates
 * turns with it until either side closes or the connection ends. The owner queues outgoing
 * messages in fOutList through sendMsg and takes received ones from fInList through readMsg; each
 * list has its own mutex, and fInBytes counts the bytes still queued in. The server reads the
 * peer's turn first and the client writes first, so both sides never wait to read at once. Any
 * failure sets fErrorCode and ends run.
 */
#include "common/openssl_msg_transport_thread.h"

#include "common/tick_count.h"

#include <QMutexLocker>

TOpenSSLMsgTransportThread::TOpenSSLMsgTransportThread(TTCPSocket &socket, bool isServer,
                                                       QByteArray &certificatePem,
                                                       QByteArray &privateKeyPem)
    : QThread(nullptr), fTcpSocket(&socket), fIsServer(isServer)
{
    if (!certificatePem.isEmpty())
        fCertificatePem = certificatePem;
    if (!privateKeyPem.isEmpty())
        fPrivateKeyPem = privateKeyPem;
}

TOpenSSLMsgTransportThread::~TOpenSSLMsgTransportThread()
{
    // run checks the interruption request between turns; wait then blocks until run has returned.
    if (isRunning()) {
        requestInterruption();
        exit(0);
        wait();
    }
}

void TOpenSSLMsgTransportThread::sendMsg(QByteArray &msg)
{
    // A length of zero or less ends a turn on the wire, so an empty message could not be told
    // apart from that end mark.
    if (msg.isEmpty())
        return;
    QMutexLocker lock(&fOutLocker);
    fOutList.append(msg);
}

bool TOpenSSLMsgTransportThread::readMsg(QByteArray &msg)
{
    msg.clear();
    QMutexLocker lock(&fInLocker);
    if (fInList.isEmpty())
        return false;
    msg = fInList.takeFirst();
    // Lowering the count frees room under MaxQueuedInBytes, which receiveTurn checks before
    // reading a message.
    fInBytes -= msg.size();
    return true;
}

bool TOpenSSLMsgTransportThread::allSent()
{
    QMutexLocker lock(&fOutLocker);
    return fOutList.isEmpty();
}

QByteArray TOpenSSLMsgTransportThread::peerCertificate()
{
    // run writes the certificate from its own thread under the same mutex.
    QMutexLocker lock(&fInLocker);
    return fPeerCertificate;
}

bool TOpenSSLMsgTransportThread::shouldStop() const
{
    // A peer that has closed sends no further turn: what it left unread
    // is not waited for.
    return isInterruptionRequested() || !fTcpSocket->fConnected || fTcpSocket->peerHasClosed() ||
           fTcpSocket->isInterruptionRequested();
}

void TOpenSSLMsgTransportThread::idlePause(int ms)
{
    // For 300 ms this sleeps six slices of 50 ms and checks shouldStop before each one.
    for (int left = ms; left > 0 && !shouldStop(); left -= IdleSliceMs)
        QThread::msleep(static_cast<unsigned long>(qMin(left, IdleSliceMs)));
}

void TOpenSSLMsgTransportThread::fail()
{
    fErrorCode = ErrorExchange;
}

void TOpenSSLMsgTransportThread::run()
{
    TTCPSocket &s = *fTcpSocket;
    s.setCertificate(fCertificatePem);
    s.setPrivateKey(fPrivateKeyPem);
    s.doHandshake();
    if (!s.waitForEncrypted(HandshakeTimeoutMs)) {
        fErrorCode = ErrorTls;
        return;
    }

    // The plain-text step before TLS may have limited reading; from here on
    // everything the peer sends belongs to this exchange.
    s.setReadLimit(-1);
    s.resumeReadData();
    s.flush();
    {
        const QByteArray cert = s.realCertificate();
        QMutexLocker lock(&fInLocker);
        fPeerCertificate = cert;
    }

    int peerVersion = 0;
    if (fIsServer) {
        // The server reads before it writes and the client writes before it reads, so the two
        // sides never both wait on a read.
        if (!s.readInt32(peerVersion, TByteOrder::Little) || !s.writeInt32(VersionWord, TByteOrder::Little)) {
            fail();
            return;
        }
    } else {
        if (!s.writeInt32(VersionWord, TByteOrder::Little) || !s.readInt32(peerVersion, TByteOrder::Little)) {
            fail();
            return;
        }
    }
    fPeerVersion = peerVersion;

    qint64 lastReceipt = TTickCount::getTickCount();
    fStarted = true;

    // The client writes its turn first, so it skips receiving on its first pass; after that, each
    // pass receives one turn and answers it with one.
    bool firstPass = true;
    for (;;) {
        if (shouldStop())
            return;
        QThread::msleep(PassSleepMs);
        // With 1500 ms since the last received turn this adds one 300 ms pause; past 2000 ms it
        // adds two, so one pass takes about 610 ms.
        const qint64 idle = TTickCount::getTickCount() - lastReceipt;
        if (idle > IdleAfterMs)
            idlePause(IdleSleepMs);
        if (idle > LongIdleAfterMs)
            idlePause(IdleSleepMs);

        if (fCloseRequested) {
            if (!s.writeInt32(TurnClosing, TByteOrder::Little)) {
                fail();
                return;
            }
            const qint64 since = TTickCount::getTickCount();
            bool dropped = false;
            while (TTickCount::getTickCount() - since < CloseWaitMs) {
                if (!s.fConnected) {
                    dropped = true;
                    break;
                }
                QThread::msleep(ClosePollMs);
            }
            // If the peer drops within CloseWaitMs, the next pass sees fConnected false and
            // shouldStop ends the loop.
            if (!dropped) {
                s.myTerminate();
                return;
            }
        }

        if (fIsServer || !firstPass) {
            const int r = receiveTurn(lastReceipt);
            if (r != 0)
                return;
        }
        firstPass = false;
        if (!sendTurn())
            return;
    }
}

int TOpenSSLMsgTransportThread::receiveTurn(qint64 &lastReceipt)
{
    TTCPSocket &s = *fTcpSocket;
    int turn = 0;
    if (!s.readInt32(turn, TByteOrder::Little)) {
        fail();
        return -1;
    }
    if (turn == TurnClosing) {
        requestInterruption();
        return 1;
    }
    // A turn of 20 and any unknown value both count as nothing received, and the thread goes on.
    if (turn != TurnMessages)
        return 0;
    int count = 0;
    for (;;) {
        long long length = 0;
        if (!s.readInt64(length, TByteOrder::Little)) {
            fail();
            return -1;
        }
        if (length <= 0)
            break;
        // Bounded before anything is allocated: a hostile peer must not make
        // the host buffer without limit.
        if (length > MaxMessageBytes || ++count > MaxMessagesPerTurn) {
            fail();
            s.myTerminate();
            return -1;
        }
        if (fAdmitMessage) {
            if (!fAdmitMessage(length)) {
                fail();
                s.myAbort();
                return -1;
            }
        } else {
            bool overrun;
            {
                QMutexLocker lock(&fInLocker);
                // For example, 3.5 MiB already queued plus a 1 MiB message goes past the 4 MiB
                // bound, and the peer is cut off.
                overrun = fInBytes + length > MaxQueuedInBytes;
            }
            if (overrun) {
                fail();
                s.myTerminate();
                return -1;
            }
        }
        QByteArray msg;
        if (!s.readData(length, msg)) {
            fail();
            return -1;
        }
        QMutexLocker lock(&fInLocker);
        fInBytes += msg.size();
        fInList.append(msg);
    }
    // Only a whole turn counts as a receipt, a nothing turn included; this is what resets the idle
    // pauses in run.
    lastReceipt = TTickCount::getTickCount();
    return 0;
}

bool TOpenSSLMsgTransportThread::sendTurn()
{
    TTCPSocket &s = *fTcpSocket;
    QList<QByteArray> out;
    {
        QMutexLocker lock(&fOutLocker);
        // The swap takes the whole queue at once, so sendMsg is not held back while the writes
        // run; anything queued after it goes in the next turn.
        out.swap(fOutList);
    }
    bool ok = true;
    if (out.isEmpty()) {
        ok = s.writeInt32(TurnNothing, TByteOrder::Little);
    } else {
        ok = s.writeInt32(TurnMessages, TByteOrder::Little);
        for (const QByteArray &msg : out) {
            if (!ok)
                break;
            ok = s.writeInt64(msg.size(), TByteOrder::Little) && s.writeData(msg);
        }
        // A length of zero closes the list of messages, just as receiveTurn expects.
        ok = ok && s.writeInt64(0, TByteOrder::Little);
    }
    if (!ok)
        fail();
    return ok;
}
