// The service's connection slots against peers that log on without a
// password: each goes through the clear preamble and TLS, sends one message
// of a code the logon does not know, then only empty turns until the host
// ends the logon at its deadline, and comes back. What a peer sends before
// its password proves nothing, so fresh Viewers from networks the service
// has not seen still log on, and a live session still opens its channels.
//
// KOLVO_TEST_SLOT_LOGONS set (10 for the measured form): that many fresh
// logons, and the host keeps its own logon deadline, so that the peers'
// logons end and they come back while the fresh ones try.

#include "slots_fixture.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::waitFor;
using namespace kolvo::test::connslots;

namespace {

// A code no logon knows.
constexpr qint32 StrayCode = 99;
// The host's own logon deadline, which the measured form keeps.
constexpr int HostLogonDeadlineMs = 60000;
// A peer waits past the host's deadline for the host to end its logon.
constexpr int PeerDeadlineSlackMs = 10000;

// The t-th fresh logon's address, in a network of its own that the service
// has not seen.
QString freshNetworkSourceOf(int t)
{
    return QStringLiteral("127.250.%1.1").arg(t);
}

// Peers that log on with one stray message and then idle; each in a thread
// of its own, back ReconnectPauseMs after its logon ended.
class IdlingLogonPeers
{
public:
    IdlingLogonPeers(const Viewer &viewer, int count, std::function<QByteArray(int)> source, int hostDeadlineMs)
    {
        for (int p = 0; p < count; ++p)
            fThreads.emplace_back([this, viewer, p, source, hostDeadlineMs] {
                Viewer peer = viewer;
                LogonOptions o;
                o.strayCode = StrayCode;
                o.source = QString::fromLatin1(source(p));
                o.deadlineMs = hostDeadlineMs + PeerDeadlineSlackMs;
                o.stop = &fStop;
                o.idling = &fIdling;
                while (!fStop) {
                    peer.logon(Viewer::newSessionId(), o);
                    QThread::msleep(ReconnectPauseMs);
                }
            });
    }
    ~IdlingLogonPeers()
    {
        fStop = true;
        for (std::thread &t : fThreads)
            t.join();
    }
    // Peers idling after their stray message.
    int held() const { return fIdling; }

private:
    std::atomic<bool> fStop{false};
    std::atomic<int> fIdling{0};
    std::vector<std::thread> fThreads;
};

} // namespace

class ConnectionSlotsIdlingLogons : public ConnectionSlots
{
protected:
    // Under the attack of count peers from source: the live session's
    // channels open, and fresh Viewers log on, also while the peers' logons
    // end and they come back.
    void expectViewersPast(int count, const std::function<QByteArray(int)> &source)
    {
        const bool measured = qEnvironmentVariableIsSet(SlotLogonsVariable);
        startAttackedService(measured);
        const int hostDeadlineMs = measured ? HostLogonDeadlineMs : FreshLogonDeadlineMs;
        const Session session = logonOk();
        ASSERT_TRUE(session.valid());
        IdlingLogonPeers peers(viewer(), count, source, hostDeadlineMs);
        ASSERT_TRUE(waitFor([&] { return peers.held() >= HeldUnderAttack; }, FillMs))
            << "the peers hold only " << peers.held() << " slots";
        // The fresh logons straddle the end of the peers' first logons.
        const int tries = freshLogonCount();
        const int attackMs = std::max(AttackMs, hostDeadlineMs - tries * FreshTryEveryMs / 2);
        const int mostHeld = mostHeldWithin(peers, attackMs);
        expectSessionOpensChannels(session);
        expectFreshLogonsSucceed(mostHeld, HeldUnderAttack, freshNetworkSourceOf);
    }
};

// 256 peers from eight networks, 32 each.
TEST_F(ConnectionSlotsIdlingLogons, FreshViewersLogOnPastPeersIdlingAfterAStrayMessageFromEightNetworks)
{
    expectViewersPast(Slots, sourceOf);
}

// 256 peers, one each from 256 networks.
TEST_F(ConnectionSlotsIdlingLogons, FreshViewersLogOnPastOnePeerEachFromManyNetworksIdlingAfterAStrayMessage)
{
    expectViewersPast(Slots, manyNetworksSourceOf);
}
