/*
 * Helpers for tests that run the built service against the fake ID server: a SHA-512 proof over
 * UTF-16LE text, stamped log lines and their parsing, an XML field reader, and RelixFixture's
 * hooks. The stored IdSettings reach the service's settings through the adjustSettings override;
 * startService adds debug logging to stderr before the base start, and TearDown ends the service
 * before the fake.
 */
#include "relix_fixture.h"

#include "host/records/host_opt.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QRegularExpression>

#include <openssl/evp.h>

namespace kolvo::test {

QString sha512HexUtf16(const QString &text)
{
    const QByteArray bytes = kolvo::viewer::wire::utf16le(text);
    // EVP_MAX_MD_SIZE fits any digest; size receives the actual length, 64 bytes for SHA-512, so
    // the hex string has 128 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &size, EVP_sha512(), nullptr);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex());
}

QProcessEnvironment stampedLines()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
               QStringLiteral("%{time process} %{if-category}%{category}: %{endif}%{message}"));
    return env;
}

QList<QPair<int, qint64>> stampedNumbers(const QString &err, const QString &what)
{
    // "%{time process}" writes seconds with three decimals.
    const QRegularExpression line(QStringLiteral("(\\d+)\\.(\\d{3}) \\S+: ") + what);
    QList<QPair<int, qint64>> out;
    auto it = line.globalMatch(err);
    while (it.hasNext()) {
        const auto m = it.next();
        out.append({m.captured(3).toInt(), m.captured(1).toLongLong() * 1000 + m.captured(2).toInt()});
    }
    return out;
}

QList<QPair<int, qint64>> stampedAttempts(const QString &err)
{
    return stampedNumbers(err, QStringLiteral("ID server attempt (\\d+):"));
}

QString xmlField(const QByteArray &xml, const QString &name)
{
    QDomDocument doc;
    // An unparsable record gives the same empty string as a missing field.
    if (!doc.setContent(xml))
        return QString();
    const QDomNodeList nodes = doc.elementsByTagName(name);
    return nodes.isEmpty() ? QString() : nodes.at(0).toElement().text();
}

void RelixFixture::adjustSettings(THostOpt &aOpt)
{
    applyIdSettings(aOpt, fIdSettings);
}

void RelixFixture::storeRelixId(const QString &relixId)
{
    THostOpt opt(fEnv.settingsDir() + QStringLiteral("/host_settings.xml"));
    ASSERT_TRUE(opt.update([&] { opt.fRelixSettings.fRelixId = relixId; }));
}

void RelixFixture::startService(const QString &seamPorts, const QProcessEnvironment &extra)
{
    QProcessEnvironment env = extra;
    // Entries already in extra stay unless they name these same variables.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.relix.debug=true"));
    // Debug lines to the pipe, not to the system journal.
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    // Without ports of the test's own, the folder's closed ones stand.
    if (!seamPorts.isEmpty())
        env.insert(QStringLiteral("KOLVO_HOST_TEST_ID_PORTS"), seamPorts);
    ServiceFixture::startService(env);
}

kolvo::viewer::LogonResult RelixFixture::relayedLogon()
{
    return relayedViewer().logon(kolvo::viewer::Viewer::newSessionId(), Password);
}

QString RelixFixture::serviceStderr()
{
    // Runs events for up to 20 ms first, so the pipe's pending output is read in before the text
    // is returned.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return ServiceFixture::serviceStderr();
}

void RelixFixture::TearDown()
{
    ServiceFixture::TearDown();
    fFake.stop();
}

} // namespace kolvo::test
