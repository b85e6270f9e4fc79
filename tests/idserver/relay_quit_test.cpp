// The service quits cleanly while a relayed Viewer is connected: every
// ID-server thread joined, nothing reported by the sanitizers.

#include "relix_fixture.h"

using namespace kolvo::test;
using namespace kolvo::viewer;

class RelayQuit : public RelixFixture
{
};

TEST_F(RelayQuit, QuitsWithARelayedViewerConnected)
{
    IdSettings id;
    id.entryPort = fFake.listenControl();
    fViewerPort = fFake.listenViewer();
    writeSettings(id);
    startService();
    ASSERT_TRUE(fFake.waitForRegistrations(1, 5000)) << serviceStderr().toStdString();
    const LogonResult r = relayedLogon();
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    // A relayed connection held open in the middle of its channel.
    Link held;
    ASSERT_TRUE(held.connectTo(QStringLiteral("127.0.0.1"), fViewerPort));
    ASSERT_TRUE(held.write(wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(QStringLiteral("held"))));
    qint32 word = -1;
    ASSERT_TRUE(held.readInt32(word));

    QElapsedTimer t;
    t.start();
    fService.terminate();
    ASSERT_TRUE(fService.waitForExit(5000));
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_FALSE(fService.crashed());
    EXPECT_EQ(fService.exitCode(), 0);
    const QString err = fService.standardError();
    EXPECT_FALSE(err.contains(QStringLiteral("QThread: Destroyed while thread is still running"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Sanitizer"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("runtime error"))) << err.toStdString();
}
