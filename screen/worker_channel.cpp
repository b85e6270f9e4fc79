#include "screen/worker_channel.h"

#include "common/my_socket_base.h"

namespace TWorkerChannel {

namespace {

bool readBlock(TMySocketBase &socket, int32_t n, QByteArray &out)
{
    return socket.readData(n, out) && out.size() == n;
}

// A length word within 1..MaxOpeningRecordBytes and its bytes.
bool readOpeningRecord(TMySocketBase &socket, QByteArray &out)
{
    int n = 0;
    return socket.readInt32(n, TByteOrder::Big) && n >= 1 && n <= MaxOpeningRecordBytes && readBlock(socket, n, out);
}

} // namespace

bool readScreenOpening(TMySocketBase &socket, TScreenOpening &out)
{
    int id = 0, zstd = 0, vpx = 0;
    if (!socket.readInt32(id, TByteOrder::Big) || !readOpeningRecord(socket, out.config) ||
        !readOpeningRecord(socket, out.version) || !socket.readInt32(zstd, TByteOrder::Big) ||
        !socket.readInt32(vpx, TByteOrder::Big))
        return false;
    out.controlSessionId = id;
    out.useZstd = zstd != 0;
    out.vpxAllowed = vpx != 0;
    return true;
}

bool readInputPacket(TMySocketBase &socket, int32_t &code, QByteArray &bytes, TInputPacket &kind)
{
    kind = TInputPacket::Nothing;
    bytes.clear();
    int word = 0;
    int n = 0;
    if (!socket.readInt32(word, TByteOrder::Big))
        return false;
    code = word;
    switch (code) {
    case InputRecords:
        if (!socket.readInt32(n, TByteOrder::Big) || n < 0 || n > MaxInputRecordBytes)
            return false;
        if (n == 0)
            return true;
        if (!readBlock(socket, n, bytes) || !socket.writeInt32(n, TByteOrder::Big))
            return false;
        kind = TInputPacket::Records;
        return true;
    case InputData:
    case InputMessage:
        if (!socket.readInt32(n, TByteOrder::Big) || n > MaxMessageBytes)
            return false;
        if (n <= 0)
            return true;
        if (!readBlock(socket, n, bytes) || !socket.writeInt32(n, TByteOrder::Big))
            return false;
        kind = TInputPacket::Message;
        return true;
    case InputKeepAlive:
        return socket.writeInt32(InputKeepAlive, TByteOrder::Big);
    default:
        return true;
    }
}

} // namespace TWorkerChannel
