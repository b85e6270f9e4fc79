#pragma once
// What the connection-slot tests share: the service's caps as the wire shows
// them, where the crowds of peers connect from, and a fixture whose service
// is under attack while fresh Viewers log on.

#include "service_fixture.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>

namespace kolvo::test::connslots {

// The service's caps (a test of the wire, so not taken from its headers).
constexpr int Slots = 256;
constexpr int PerNetwork = 32;
constexpr int Networks = Slots / PerNetwork;
constexpr int AddressesPerNetwork = 8;
constexpr int Addresses = Networks * AddressesPerNetwork;
// How soon a closed peer comes back.
constexpr int ReconnectPauseMs = 200;
// Until the peers hold (nearly) every slot.
constexpr int FillMs = 30000;
constexpr int HeldSlack = 8;
// A Viewer that logs on past a full crowd tries this many times, one every
// TryEveryMs.
constexpr int Tries = 4;
constexpr int TryEveryMs = 3000;
// The attacks run this long before the first fresh logon, which then come
// one every FreshTryEveryMs; SlotLogonsVariable sets how many (5 by default;
// at most one in ten may fail).
inline const char *const SlotLogonsVariable = "KOLVO_TEST_SLOT_LOGONS";
constexpr int AttackMs = 8000;
constexpr int FreshTryEveryMs = 4000;
constexpr int FreshLogons = 5;
// How long a fresh logon may take on a loaded machine before it counts as
// kept out (the host's own logon deadline is shortened to it, so that peers
// stalled in a logon are closed sooner).
constexpr int FreshLogonDeadlineMs = 15000;
// The opening deadline of the service under attack: its stalled peers are
// closed and come back many times within a test.
constexpr int AttackOpeningDeadlineMs = 3000;
// The peers of a crowd hold at least this many slots when the fresh logons
// begin (the service keeps the last quarter for others while they wait).
constexpr int HeldUnderAttack = Slots / 2;
constexpr int HeldSampleMs = 100;
// The fresh logons' addresses: 127.0.0.20 on, apart from the peers'.
constexpr int FirstFreshHost = 20;

qint64 nowMs();
// The p-th peer's source address: eight networks 127.F.0.0/24 to
// 127.F+7.0.0/24 (F = firstNetwork), eight addresses in each.
QByteArray sourceIn(int firstNetwork, int p);
QByteArray sourceOf(int p);
// The p-th of Slots peers with a network each: 127.20.0.1 to 127.35.15.1,
// a /24 each.
QByteArray manyNetworksSourceOf(int p);
// The t-th fresh logon's address in 127.0.0.0/24, from FirstFreshHost on.
QString freshHomeSourceOf(int t);

class ConnectionSlots : public ServiceFixture
{
protected:
    // The service with its opening deadline shortened, and its logon
    // deadline too unless hostLogonDeadline.
    void startAttackedService(bool hostLogonDeadline = false);
    // How many fresh logons a test makes: SlotLogonsVariable, else
    // FreshLogons.
    static int freshLogonCount();
    // The most that the peers held at once within ms.
    template <typename Peers>
    static int mostHeldWithin(const Peers &peers, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        int most = peers.held();
        while (clock.elapsed() < ms) {
            QThread::msleep(HeldSampleMs);
            most = std::max(most, peers.held());
        }
        return most;
    }
    // Logons with the right password from addresses that the service has
    // never seen (so it vouches for none of them; the t-th from source(t)),
    // one every FreshTryEveryMs: at most one in ten fails. The attack is
    // real: its peers held at least minHeld slots at once (mostHeld) before.
    void expectFreshLogonsSucceed(int mostHeld, int minHeld,
                                  const std::function<QString(int)> &source = freshHomeSourceOf);
    // Waits until the peers hold (nearly) every slot, then logs on from
    // 127.0.0.1 every few seconds: each try must succeed. With holdChannel,
    // the first logon's session keeps a command channel open meanwhile (a
    // fresh one for every try, as the service ends an idle one), so that
    // the peers have a slot fewer than they ask for.
    template <typename Peers>
    void expectViewerLogsOnEveryTime(const Peers &peers, bool holdChannel = false, int tries = Tries)
    {
        ASSERT_TRUE(waitFor([&] { return peers.held() >= Slots - HeldSlack; }, FillMs))
            << "the peers hold only " << peers.held() << " slots";
        kolvo::viewer::Session session;
        std::unique_ptr<kolvo::viewer::Link> channel;
        for (int t = 0; t < tries; ++t) {
            QThread::msleep(TryEveryMs);
            if (holdChannel && session.valid()) {
                auto fresh = std::make_unique<kolvo::viewer::Link>();
                EXPECT_TRUE(viewer().openChannel(*fresh, kolvo::viewer::wire::KindCommand, session)) << "channel " << t;
                channel = std::move(fresh);
            }
            const kolvo::viewer::LogonResult r = viewer().logon(kolvo::viewer::Viewer::newSessionId(), Password);
            EXPECT_TRUE(r.ok()) << "try " << t << " stopped at: " << r.error.toStdString() << " (peers hold "
                                << peers.held() << " slots)";
            if (!session.valid())
                session = r.session;
        }
        ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
    }
    // A session logged on before the attack opens a screen and a command
    // channel at once, neither waiting for a slot; both close again.
    void expectSessionOpensChannels(const kolvo::viewer::Session &session);
};

} // namespace kolvo::test::connslots
