#pragma once
// A running service (the built executable) in its own isolated folder whose
// ID-server settings point at a fake ID server on loopback: a selected
// server entry, or the default path with the port seams.

#include "fake_id_server.h"
#include "test_env.h"
#include "test_viewer.h"

#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

namespace kolvo::test {

struct IdSettings
{
    bool useRelix = true;
    QString relixId = QStringLiteral("123456789014");
    bool useEntry = true;          // false: the default server ("localhost")
    QString entryHost = QStringLiteral("127.0.0.1");
    int entryPort = 0;
    bool usePin = false;
    QString pin;
};

class RelixFixture : public ::testing::Test
{
protected:
    static inline const QString Password = QStringLiteral("relayed pass 7");
    static constexpr int ServiceUpMs = 30000;

    void writeSettings(const IdSettings &id);
    // Stores another Relix ID in the service's settings file.
    void storeRelixId(const QString &relixId);
    // Starts the service; ports "p1,p2" for the default path's seam.
    void startService(const QString &seamPorts = QString(), const QProcessEnvironment &extra = {});
    void TearDown() override;

    kolvo::viewer::Viewer relayedViewer() const
    {
        return kolvo::viewer::Viewer(QStringLiteral("127.0.0.1"), fViewerPort);
    }
    kolvo::viewer::Viewer directViewer() const { return kolvo::viewer::Viewer(QStringLiteral("127.0.0.1"), fPort); }
    // What the service wrote so far (its pipe is read while events run).
    QString serviceStderr();

    IsolatedEnv fEnv;
    RoleProcess fService;
    kolvo::idserver::FakeIdServer fFake;
    quint16 fPort = 0;
    quint16 fViewerPort = 0;
};

// Lower-case hex SHA-512 over the UTF-16LE bytes of text, with OpenSSL.
QString sha512HexUtf16(const QString &text);
// The text of the first element named name in an XML record ("" when none).
QString xmlField(const QByteArray &xml, const QString &name);

} // namespace kolvo::test
