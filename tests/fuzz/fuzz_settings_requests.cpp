// The settings server's requests as a local client sends them, handled
// without a socket against a settings file in a private folder (rewritten
// to the same start for every input). The input is a series of requests:
// one byte picks the code (bit 7: the rest is only the request's data, else
// its whole message text), two bytes give the length, then the bytes.
// After each request: one answered 71 changed no byte of the file; one
// answered 70 changed only the section it is about, and after a store (60)
// the stored ID-server section reads back equal to the one sent; a request
// that changes nothing changed no byte.

#include "common/ipc_channel.h"
#include "common/my_encryption.h"
#include "common/my_message.h"
#include "fuzz_support.h"
#include "host/records/host_opt.h"
#include "host/records/host_session_manager.h"
#include "relix/relix_manager.h"
#include "relix/relix_settings_codes.h"
#include "relix/relix_settings_server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <deque>
#include <iterator>

namespace ipc = TSettingsIpc;

namespace {

constexpr int MaxRequestsPerInput = 8;

const int Codes[] = {ipc::GetStatus,     ipc::NewIdAndStart, ipc::Start,  ipc::Stop,
                     ipc::StoreRelixSettings, ipc::StoreRelixSettings, ipc::StoreRelixSettings,
                     ipc::PanelPosition, ipc::RelixSettings, ipc::Done,   ipc::Failed,
                     0,                  ipc::NewPassword};

// In memory where the system has such a folder: every stored request
// syncs the file, which on a disk would set the pace of the whole run.
QString folderTemplate()
{
    const QString memory = QStringLiteral("/dev/shm");
    return QDir(memory).exists() ? memory + QStringLiteral("/kolvo-fuzz-XXXXXX") : QString();
}

// Removed when the run ends (the fixture below lives until the process goes).
QTemporaryDir &folder()
{
    static QTemporaryDir made(folderTemplate());
    return made;
}

struct TFixture
{
    QString file;
    QByteArray initial;
    TRelixManager manager;
    THostSessionManager status;
    std::unique_ptr<TRelixSettingsServer> server;

    TFixture()
    {
        if (!folder().isValid())
            std::abort();
        // The process's own key for the stored access password.
        TMyEncryption::initSimpleEncryption(TMyEncryption::Bytes(32, 0x5A));
        file = folder().path() + QStringLiteral("/host_settings.xml");
        TOptBase::fDefaultFileName = file;
        {
            THostOpt opt(file);
            opt.fGeneral.fPort = 7001;
            opt.fSecurity.fPwdHash = QStringLiteral("00ff");
            opt.fRelixSettings.fRelixId = QStringLiteral("123456789012");
            opt.fRelixSettings.fUseRelix = true;
            auto *entry = new THostOptRelixServerEntity;
            entry->fHostName = QStringLiteral("first");
            entry->fHostAddress = QStringLiteral("127.0.0.1");
            opt.fRelixSettings.fServerList.append(entry);
            opt.fRelixSettings.fSelectedServerId = entry->fId;
            if (!opt.save(true))
                std::abort();
        }
        initial = readFile();
        // The ID-server connection never starts or stops here: only what the
        // requests store is under test.
        manager.fFakeRelix = true;
        server = std::make_unique<TRelixSettingsServer>(nullptr, manager, status);
    }

    QByteArray readFile() const
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void reset() const
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(initial) != initial.size())
            std::abort();
    }
};

TFixture &fixture()
{
    static TFixture *f = new TFixture;
    return *f;
}

// The sections of the stored settings, each as its own text.
struct TSections
{
    QByteArray general, security, certificate, relix;

    static TSections of(const QByteArray &fileText)
    {
        THostOpt opt;
        opt.unSerializeText(fileText, TMyXmlBase::TNonXmlChars::Replace);
        TSections s;
        opt.fGeneral.serialize(s.general);
        opt.fSecurity.serialize(s.security);
        opt.fCertificate.serialize(s.certificate);
        opt.fRelixSettings.serialize(s.relix);
        return s;
    }
};

void checkRequest(int code, const QByteArray &requestText, const QByteArray &before, const QByteArray &after,
                  const std::deque<QPair<int, QByteArray>> &replies)
{
    int done = 0;
    int failed = 0;
    for (const auto &r : replies) {
        done += r.first == ipc::Done;
        failed += r.first == ipc::Failed;
    }
    kolvo::fuzz::require(done + failed <= 1);
    if (failed > 0 || (done == 0 && code != ipc::Stop)) {
        kolvo::fuzz::require(after == before);
        return;
    }
    const TSections was = TSections::of(before);
    const TSections now = TSections::of(after);
    kolvo::fuzz::require(now.general == was.general && now.certificate == was.certificate);
    if (code == ipc::NewPassword) {
        kolvo::fuzz::require(now.relix == was.relix);
        return;
    }
    kolvo::fuzz::require(now.security == was.security);
    if (code == ipc::StoreRelixSettings) {
        TMyMessage request;
        request.unSerialize(requestText);
        THostOptRelix sent;
        sent.unSerialize(request.data);
        QByteArray sentText;
        sent.serialize(sentText);
        kolvo::fuzz::require(now.relix == sentText);
    }
}

} // namespace

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TFixture &f = fixture();
    f.reset();
    TIpcChannel channel(0, QString());
    size_t at = 0;
    for (int n = 0; n < MaxRequestsPerInput && at + 3 <= size; ++n) {
        const uint8_t pick = data[at];
        const size_t length = qMin<size_t>(size - at - 3, size_t(data[at + 1]) << 8 | data[at + 2]);
        const QByteArray payload = kolvo::fuzz::bytes(data + at + 3, length);
        at += 3 + length;
        const int code = Codes[(pick & 0x7F) % std::size(Codes)];
        QByteArray text = payload;
        if (pick & 0x80) {
            TMyMessage request;
            request.code = code;
            request.data = payload;
            request.serialize(text);
        }
        const QByteArray before = f.readFile();
        f.server->processXmlMsg(channel, code, text);
        std::deque<QPair<int, QByteArray>> replies;
        channel.takeQueued(replies);
        checkRequest(code, text, before, f.readFile(), replies);
    }
    return 0;
}
