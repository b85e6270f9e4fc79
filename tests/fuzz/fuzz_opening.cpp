// A connection's opening as the service reads it, from the first word to
// the start of a channel: opening words, kind, session line, check-IP
// record, the session-key proof and the logon's clear preamble (no TLS: the
// logon stops where the handshake would start). One live session exists
// with the id "{fuzz-session}", so that its channels' proofs are read too.

#include "buffer_socket.h"
#include "common/my_encryption.h"
#include "fuzz_support.h"
#include "host/global/global_host.h"
#include "host/host_module.h"
#include "host/records/host_session_manager.h"
#include "relix/relix_manager.h"

namespace {
THostModule &module()
{
    static THostModule *m = [] {
        auto *session = new THostSession();
        session->fId = QStringLiteral("{fuzz-session}");
        session->fKeyHandle = TMyEncryption::addOpenSSLKey(TMyEncryption::Bytes(32, 0x11));
        TGlobalHost::fSessionManager.addSession(*session);
        return new THostModule(nullptr);
    }();
    return *m;
}
} // namespace

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kolvo::fuzz::TBufferSocket socket(kolvo::fuzz::bytes(data, size));
    module().processTcpServerHandler(socket);
    // Each input starts from an empty check-IP map.
    TGlobalHost::fRelixManager.clearCheckIp();
    return 0;
}
