#pragma once
// Raw TCP peers of a test that must come from a given loopback address and
// port, so that the service sees many sources (127.x.y.z) from one process.
// Owned by the test thread that made them.

#include <QByteArray>
#include <QtGlobal>

namespace kolvo::test {

// A blocking connection to 127.0.0.1:port from source:sourcePort, or -1.
// The source ports a test picks lie below the system's ephemeral range, from
// which other tests draw the ports their services listen on, and are
// reusable at once.
int connectFrom(quint16 port, const QByteArray &source, quint16 sourcePort);

// Closes with a reset, so that no port is left waiting.
void resetClose(int fd);

} // namespace kolvo::test
