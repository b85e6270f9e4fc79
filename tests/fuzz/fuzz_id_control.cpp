// The ID server's control messages as the control connection reads them:
// back-to-back framed messages, each parsed and turned into what the link
// does. The first byte chooses how the rest is cut into pieces; the reader
// fed piece by piece and the socket path over the same bytes agree on every
// message, take nothing they did not ask for, and a host the link would
// connect to is always a host name or an address.

#include "buffer_socket.h"
#include "common/my_message.h"
#include "fuzz_support.h"
#include "relix/relix_reader.h"
#include "relix/relix_wire.h"

#include <QThread>

namespace {
const QString OwnHost = QStringLiteral("id.server.test");

void checkAction(const QByteArray &body)
{
    TMyMessage msg;
    msg.unSerialize(body);
    const relix::TControlAction action = relix::controlAction(msg, OwnHost);
    switch (action.kind) {
    case relix::TControlAction::Relay:
        kolvo::fuzz::require(relix::isValidHost(action.host));
        break;
    case relix::TControlAction::Redirect:
        kolvo::fuzz::require(action.host.isEmpty() || relix::isValidHost(action.host));
        break;
    default:
        kolvo::fuzz::require(action.host.isEmpty());
        break;
    }
}
} // namespace

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qint64 piece = 1 + data[0] % 23;
    const QByteArray input = kolvo::fuzz::bytes(data + 1, size - 1);

    // Piece by piece.
    QList<QByteArray> bodies;
    qint64 at = 0;
    bool failed = false;
    relix::TMessageReader reader;
    while (at < input.size()) {
        kolvo::fuzz::require(reader.wanted() > 0);
        at += kolvo::fuzz::offerPiece(reader, input, at, piece);
        if (reader.failed()) {
            failed = true;
            break;
        }
        if (reader.done()) {
            kolvo::fuzz::require(reader.heldBytes() == reader.length());
            bodies.append(reader.takeBody());
            kolvo::fuzz::require(bodies.last().size() == reader.length());
            checkAction(bodies.last());
            reader = relix::TMessageReader();
        }
    }

    // The socket path: the same messages, and the same place where it stops.
    kolvo::fuzz::TBufferSocket socket(input);
    QList<QByteArray> read;
    for (;;) {
        relix::TMessageReader message;
        relix::THold hold;
        if (!relix::feed(socket, message, hold, QThread::currentThread())) {
            kolvo::fuzz::require(message.failed() == failed);
            break;
        }
        kolvo::fuzz::require(hold.bytes() == message.length());
        read.append(message.takeBody());
    }
    kolvo::fuzz::require(read == bodies);
    return 0;
}
