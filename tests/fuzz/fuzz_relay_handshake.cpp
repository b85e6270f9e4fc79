// The server's side of a relay handshake as the relay connection reads it:
// its answer, the unused message, the key and, after the host's address
// list, the acknowledgement. The first byte chooses how the rest is cut
// into pieces. The reader fed piece by piece and the socket path agree on
// where they stop and on the key; the answer is let go once read, and what
// follows the acknowledgement (a relayed Viewer's first words) is left
// untouched for the connection that is served next.

#include "buffer_socket.h"
#include "fuzz_support.h"
#include "relix/relix_reader.h"
#include "relix/relix_wire.h"

#include <QThread>

namespace {
// Feeds the reader piece by piece up to its next pause; the bytes taken.
qint64 feedPieces(relix::TRelayReader &reader, const QByteArray &input, qint64 at, qint64 piece)
{
    const qint64 from = at;
    while (at < input.size() && reader.wanted() > 0) {
        at += kolvo::fuzz::offerPiece(reader, input, at, piece);
        if (reader.step() != relix::TRelayReader::StepAnswer)
            kolvo::fuzz::require(reader.heldBytes() == 0);
    }
    return at - from;
}
} // namespace

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qint64 piece = 1 + data[0] % 29;
    const QByteArray input = kolvo::fuzz::bytes(data + 1, size - 1);

    relix::TRelayReader pieces;
    qint64 at = feedPieces(pieces, input, 0, piece);
    if (pieces.step() == relix::TRelayReader::StepAddressList) {
        pieces.addressListWritten();
        at += feedPieces(pieces, input, at, piece);
    }

    kolvo::fuzz::TBufferSocket socket(input);
    relix::TRelayReader reader;
    relix::THold hold;
    bool ok = relix::feed(socket, reader, hold, QThread::currentThread());
    if (ok) {
        kolvo::fuzz::require(reader.step() == relix::TRelayReader::StepAddressList);
        kolvo::fuzz::require(hold.bytes() == 0);
        reader.addressListWritten();
        ok = relix::feed(socket, reader, hold, QThread::currentThread());
    }
    kolvo::fuzz::require(reader.step() == pieces.step());
    kolvo::fuzz::require(ok == (reader.step() == relix::TRelayReader::StepDone));
    kolvo::fuzz::require(reader.key() == pieces.key());
    if (ok) {
        // Everything after the acknowledgement is still there to read.
        QByteArray rest;
        kolvo::fuzz::require(socket.readData(input.size() - at, rest) && rest == input.mid(int(at)));
    }
    return 0;
}
