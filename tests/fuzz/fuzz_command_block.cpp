// The command channel's request. The first byte chooses the form of the
// rest: 0 the request block itself; 1 a zlib stream, encrypted here under
// the session key; 2 a request block, compressed and encrypted here, which
// must then decode exactly as the block does.

#include "common/compression.h"
#include "common/my_encryption.h"
#include "fuzz_support.h"
#include "host/host_cmd_processor_thread.h"

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray in = kolvo::fuzz::bytes(data + 1, size - 1);
    int command = 0;
    QStringList params;
    QByteArray payload;
    switch (data[0] % 3) {
    case 0:
        if (THostCmdProcessorThread::parseRequestBlock(in, command, params, payload))
            kolvo::fuzz::require(command != 0);
        break;
    case 1: {
        QByteArray blob = in;
        if (TMyEncryptionQt::encryptData(kolvo::fuzz::fixedKeyHandle<0x77>(), blob))
            THostCmdProcessorThread::decodeRequest(kolvo::fuzz::fixedKeyHandle<0x77>(), blob, command, params, payload);
        break;
    }
    default: {
        QByteArray blob;
        if (!TMyZLibCompressor::gzipCompress(in, blob, -1) || !TMyEncryptionQt::encryptData(kolvo::fuzz::fixedKeyHandle<0x77>(), blob))
            break;
        const bool direct = THostCmdProcessorThread::parseRequestBlock(in, command, params, payload);
        int command2 = 0;
        QStringList params2;
        QByteArray payload2;
        const bool decoded = THostCmdProcessorThread::decodeRequest(kolvo::fuzz::fixedKeyHandle<0x77>(), blob, command2, params2, payload2);
        kolvo::fuzz::require(in.isEmpty() || decoded == direct);
        if (decoded && direct)
            kolvo::fuzz::require(command == command2 && params == params2 && payload == payload2);
        break;
    }
    }
    return 0;
}
