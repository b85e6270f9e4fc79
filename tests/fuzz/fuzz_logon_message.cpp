// Logon messages as the TLS exchange hands them over, without TLS: the
// first byte chooses how far the logon has got (bit 0: password accepted and
// session made; bit 1: versions exchanged; bit 2: a session key drawn), the
// rest is one message's text. The host holds no password hash, so a password
// try is refused without hashing.

#include "common/my_message.h"
#include "fuzz_support.h"
#include "host/auth_protocol.h"
#include "host/records/host_session_manager.h"

KOLVO_FUZZ_APPLICATION

// Puts a logon at the step the first byte names and hands it one message.
struct TLogonProbe
{
    static void run(quint8 steps, const QByteArray &message)
    {
        TAuthProtocol logon(true);
        logon.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
        logon.fSessionId = QStringLiteral("{fuzz-logon}");
        logon.fPeerAddress = QStringLiteral("127.0.0.1");
        if (steps & 1) {
            logon.fPasswordAccepted = true;
            logon.doOTPStep();
        }
        if (steps & 2)
            logon.fVersionExchanged = true;
        if (steps & 4) {
            TMyMessage needKey;
            needKey.code = TAuthProtocol::CodeNeedKey;
            logon.msgAuthNeedSessionKeyHandler(needKey);
        }
        logon.handleMessage(message);
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    TLogonProbe::run(data[0], kolvo::fuzz::bytes(data + 1, size - 1));
    return 0;
}
