#pragma once
// A running service (the built executable) in its own isolated folder, with
// its port and access password written into its settings file beforehand.

#include "test_env.h"
#include "test_viewer.h"

#include <QMap>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

class THostOpt;

namespace kolvo::test {

class ServiceFixture : public ::testing::Test
{
protected:
    static inline const QString Password = QStringLiteral("open sesame 42");
    // The throttle's base delay in the service under test.
    static constexpr int ThrottleBaseMs = 200;
    static constexpr int ServiceUpMs = 30000;
    static constexpr int RefusalMs = 30000;

    // Writes the settings file and starts the service; extra variables go
    // into its environment.
    void startService(const QProcessEnvironment &extra = QProcessEnvironment());
    // A second start of the same executable, with the service's environment
    // and those extra variables, ends within RefusalMs saying "Is already
    // running.", and the service runs on.
    void expectSecondStartRefused(const QProcessEnvironment &extra = QProcessEnvironment());
    // Fills in more settings before the file is written.
    virtual void adjustSettings(THostOpt &aOpt) {}
    // Edits the settings file's bytes after it is written, before the start:
    // for what our own writer never writes.
    virtual void adjustSettingsText(QByteArray &aText) {}
    void TearDown() override;

    kolvo::viewer::Viewer viewer() const { return kolvo::viewer::Viewer(QStringLiteral("127.0.0.1"), fPort); }
    // A logged-on session (fails the test when the logon does not succeed).
    kolvo::viewer::Session logonOk(const QString &id = kolvo::viewer::Viewer::newSessionId());
    // The service process still runs.
    bool serviceAlive() const { return fService.isRunning(); }
    QString serviceStderr() { return fService.standardError(); }
    // Failed password checks named in the service's debug output (its
    // kolvo.host debug lines must be on).
    int failedChecksLogged();
    // The same, by the network each names.
    QMap<QString, int> failedChecksLoggedByNetwork();

    // The service's environment: the test's folders, the test delays, extra
    // and fUnsetVariables.
    QProcessEnvironment serviceEnvironment(const QProcessEnvironment &extra) const;

    IsolatedEnv fEnv;
    RoleProcess fService;
    // The service's executable; empty: the sanitizer build the tests use.
    QString fHostExe;
    // Variables the service starts without, as a plain login shell would
    // have it (the folders' own are set otherwise).
    QStringList fUnsetVariables;
    quint16 fPort = 0;
};

} // namespace kolvo::test
