// The framed record stream's receiving side without a socket: the first
// byte chooses zstd (bit 0) and a key (bit 1), then frames follow as on the
// wire (big-endian int64 length, block). Every block that is taken in holds
// records whose cost stays within the frame bound.

#include "common/msg_transport_thread.h"
#include "common/my_encryption.h"
#include "fuzz_support.h"

#include <QtEndian>

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool zstd = data[0] & 1;
    const quint32 key = (data[0] & 2) ? kolvo::fuzz::fixedKeyHandle<0x3C>() : 0;
    const QByteArray in = kolvo::fuzz::bytes(data + 1, size - 1);
    int at = 0;
    while (in.size() - at >= 8) {
        const qint64 length = qFromBigEndian<qint64>(in.constData() + at);
        at += 8;
        if (length < 1)
            continue; // keep-alive
        if (length > TMsgTransportThread::MaxFrameLength || length > in.size() - at)
            break; // the stream ends here
        QByteArray block = in.mid(at, int(length));
        at += int(length);
        TMsgTransportThread::TRecords records;
        int error = -1;
        if (!TMsgTransportThread::decodeFrame(block, key, zstd, records, error))
            break;
        kolvo::fuzz::require(error == 0);
        qint64 cost = 0;
        for (const auto &r : records)
            cost += TMsgTransportThread::RecordHeaderBytes + TMsgTransportThread::RecordOverheadBytes +
                    r.second.size();
        kolvo::fuzz::require(cost <= TMsgTransportThread::MaxFrameLength);
    }
    return 0;
}
