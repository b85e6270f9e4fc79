// The service quits cleanly while a relayed Viewer is connected: every
// ID-server thread joined, nothing reported by the sanitizers.

#include "relix_fixture.h"

#include "common/my_socket_base.h"

using namespace kolvo::test;
using namespace kolvo::viewer;

namespace {
// The service registers as it starts: as long as a loaded machine needs.
constexpr int RegistrationMs = 30000;
} // namespace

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
    ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    const LogonResult r = relayedLogon();
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    // A relayed connection held open in the middle of its channel.
    Link held;
    ASSERT_TRUE(held.connectTo(QStringLiteral("127.0.0.1"), fViewerPort));
    ASSERT_TRUE(held.write(wire::openingWords(6, 0, wire::KindLogon) + wire::sessionLine(QStringLiteral("held"))));
    qint32 word = -1;
    ASSERT_TRUE(held.readInt32(word));

    // The held channel's read would stall out after the read time-out: a
    // quit that waits for it (or for any longer bound) would take at least
    // that; one that ends its threads at once ends well before, however
    // loaded the machine.
    fService.terminate();
    ASSERT_TRUE(fService.waitForExit(TMySocketBase::DefaultReadTimeoutMs)) << "the quit waited out the held channel";
    EXPECT_FALSE(fService.crashed());
    EXPECT_EQ(fService.exitCode(), 0);
    const QString err = fService.standardError();
    EXPECT_FALSE(err.contains(QStringLiteral("QThread: Destroyed while thread is still running"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Sanitizer"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("runtime error"))) << err.toStdString();
}
