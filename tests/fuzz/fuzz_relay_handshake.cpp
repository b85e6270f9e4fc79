// The server's side of a relay handshake as the relay connection reads it:
// its answer, the unused message, the key and, after the host's address
// list, the acknowledgement. The first byte chooses how the rest is cut
// into pieces. The reader fed piece by piece and the socket path agree on
// where they stop and on the key; the answer is let go once read, and what
// follows the acknowledgement (a relayed Viewer's first words) is left
// untouched for the connection that is served next.
//
// The answer is accepted exactly where the record reader accepts it (the
// message record, then its data as the server's version record): checked on
// the framed answer, on the whole input read as an answer and on an honest
// hello answer that carries the whole input as its version record, so that
// mutations reach both records directly.

#include "buffer_socket.h"
#include "fuzz_support.h"
#include "common/my_message.h"
#include "common/version_class.h"
#include "relix/relix_reader.h"
#include "relix/relix_wire.h"

#include <QThread>
#include <QtEndian>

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

// The answer as the record reader judges it.
bool recordReaderAccepts(const QByteArray &answer)
{
    TMyMessage message;
    message.unSerialize(answer);
    if (message.code != relix::CodeHello)
        return false;
    TVersion server;
    server.unSerialize(message.data);
    return server.fVersion >= relix::MinServerBuild;
}

void requireSameJudgement(const QByteArray &answer)
{
    kolvo::fuzz::require(relix::relayAnswerAccepted(answer) == recordReaderAccepts(answer));
}

void checkAnswerRule(const QByteArray &input)
{
    if (input.size() >= 8) {
        const qint64 length = qFromLittleEndian<qint64>(input.constData());
        if (length >= 1 && length <= input.size() - 8)
            requireSameJudgement(input.mid(8, int(length)));
    }
    requireSameJudgement(input);
    TMyMessage hello;
    hello.code = relix::CodeHello;
    hello.data = input;
    QByteArray carried;
    kolvo::fuzz::require(hello.serialize(carried));
    requireSameJudgement(carried);
}
} // namespace

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qint64 piece = 1 + data[0] % 29;
    const QByteArray input = kolvo::fuzz::bytes(data + 1, size - 1);
    checkAnswerRule(input);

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
