#include "relix_fixture.h"

#include "host/host_opt.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QTcpSocket>

#include <openssl/evp.h>

namespace kolvo::test {

QString sha512HexUtf16(const QString &text)
{
    const QByteArray bytes = kolvo::viewer::wire::utf16le(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &size, EVP_sha512(), nullptr);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex());
}

QString xmlField(const QByteArray &xml, const QString &name)
{
    QDomDocument doc;
    if (!doc.setContent(xml))
        return QString();
    const QDomNodeList nodes = doc.elementsByTagName(name);
    return nodes.isEmpty() ? QString() : nodes.at(0).toElement().text();
}

void RelixFixture::writeSettings(const IdSettings &id)
{
    if (fPort == 0)
        fPort = freePort();
    ASSERT_TRUE(QDir().mkpath(fEnv.settingsDir()));
    THostOpt opt(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"));
    opt.fGeneral.fPort = fPort;
    opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(Password);
    opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
    opt.fRelixSettings.fUseRelix = id.useRelix;
    opt.fRelixSettings.fRelixId = id.relixId;
    if (id.useEntry) {
        auto *entry = new THostOptRelixServerEntity();
        entry->fHostName = QStringLiteral("test");
        entry->fHostAddress = id.entryHost;
        entry->fPort = id.entryPort;
        entry->fUsePin = id.usePin;
        entry->fPin = id.pin;
        opt.fRelixSettings.fServerList.append(entry);
        opt.fRelixSettings.fSelectedServerId = entry->fId;
    }
    ASSERT_TRUE(opt.save(true));
}

void RelixFixture::storeRelixId(const QString &relixId)
{
    THostOpt opt(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"));
    ASSERT_TRUE(opt.update([&] { opt.fRelixSettings.fRelixId = relixId; }));
}

void RelixFixture::startService(const QString &seamPorts, const QProcessEnvironment &extra)
{
    QProcessEnvironment env = fEnv.environment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.relix.debug=true"));
    // Debug lines to the pipe, not to the system journal.
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    env.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DELAY_MS"), QStringLiteral("200"));
    // Never the real default ports, even when a test forgets the seam.
    const QString ports = seamPorts.isEmpty()
                              ? QStringLiteral("%1,%2").arg(freePort()).arg(freePort())
                              : seamPorts;
    env.insert(QStringLiteral("KOLVO_HOST_TEST_ID_PORTS"), ports);
    for (const QString &k : extra.keys())
        env.insert(k, extra.value(k));
    ASSERT_TRUE(fService.start({}, env));
    const bool up = waitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), fPort);
            if (!probe.waitForConnected(200))
                return false;
            probe.abort();
            THostOpt opt(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"));
            opt.load();
            return !opt.fCertificate.fCertificate.isEmpty();
        },
        ServiceUpMs);
    ASSERT_TRUE(up) << fService.standardError().toStdString();
}

QString RelixFixture::serviceStderr()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return fService.standardError();
}

void RelixFixture::TearDown()
{
    if (fService.isRunning()) {
        fService.terminate();
        if (!fService.waitForExit(5000))
            fService.kill();
    }
    fFake.stop();
}

} // namespace kolvo::test
