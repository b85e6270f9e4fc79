#pragma once
// A running service (the built executable) in its own isolated folder whose
// ID-server settings point at a fake ID server on loopback: a selected
// server entry, or the default path with the port seams.

#include "fake_id_server.h"
#include "id_settings.h"
#include "service_fixture.h"

#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>

namespace kolvo::test {

class RelixFixture : public ServiceFixture
{
protected:
    // The ID-server settings the next start stores.
    void writeSettings(const IdSettings &id) { fIdSettings = id; }
    // Stores another Relix ID in the running service's settings file.
    void storeRelixId(const QString &relixId);
    // Starts the service; ports "p1,p2" for the default path's seam (the
    // isolated folder's two closed ports when empty).
    void startService(const QString &seamPorts = QString(), const QProcessEnvironment &extra = {});
    void adjustSettings(THostOpt &aOpt) override;
    void TearDown() override;

    kolvo::viewer::Viewer relayedViewer() const
    {
        return kolvo::viewer::Viewer(QStringLiteral("127.0.0.1"), fViewerPort);
    }
    kolvo::viewer::Viewer directViewer() const { return viewer(); }
    // A logon with the password through the fake's relay.
    kolvo::viewer::LogonResult relayedLogon();
    // What the service wrote so far (its pipe is read while events run).
    QString serviceStderr();

    IdSettings fIdSettings;
    kolvo::idserver::FakeIdServer fFake;
    quint16 fViewerPort = 0;
};

// For a service whose timing a test checks: its lines stamped with its own
// clock, so that a gap between two of them is the service's, not how late
// a loaded machine let the test read them.
QProcessEnvironment stampedLines();
// Each line of a service started with stampedLines() whose text matches
// what (a pattern whose one group is a number), in order: that number and
// when the service wrote the line (ms since it started).
QList<QPair<int, qint64>> stampedNumbers(const QString &err, const QString &what);
// Each "ID server attempt N" line: N and when it was written.
QList<QPair<int, qint64>> stampedAttempts(const QString &err);

// Lower-case hex SHA-512 over the UTF-16LE bytes of text, with OpenSSL.
QString sha512HexUtf16(const QString &text);
// The text of the first element named name in an XML record ("" when none).
QString xmlField(const QByteArray &xml, const QString &name);

} // namespace kolvo::test
