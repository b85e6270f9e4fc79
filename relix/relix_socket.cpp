#include "relix/relix_socket.h"

#include <QMutexLocker>

TRelixSocket::~TRelixSocket()
{
    stopThread();
}

void TRelixSocket::readyReadHandler()
{
    // Only while every byte is taken as it comes: a held-back read (before a
    // TLS handshake) must leave the device alone.
    if (fSocket && fConnected && !fTerminated && fReadLimit.load() < 0 && fSocket->bytesAvailable() == 0) {
        char c = 0;
        const qint64 got = fSocket->read(&c, 1);
        if (got < 0) {
            disconnectedHandler();
            return;
        }
        if (got == 1) {
            QMutexLocker lock(&fBufferLocker);
            fReadBuffer.append(c);
        }
    }
    TTCPSocket::readyReadHandler();
}
