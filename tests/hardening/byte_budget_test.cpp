// The budget that connections before their password share, without the
// service: which holder is ended when it is spent, connections that report
// their read-ahead and device buffers to it over loopback, and a connection
// whose reader stands still that still learns of its peer's close.

#include "common/byte_budget.h"
#include "common/tcp_socket.h"
#include "raw_peer.h"
#include "test_env.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kolvo::test;
using TPart = TByteBudget::THolder::TPart;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
// How long a test waits for the other side of a connection to act: on a
// loaded machine a socket thread may go unscheduled for seconds, so this is
// far beyond what any pass needs and is spent only by a failing one.
constexpr int SettleMs = 20000;

// One report of a holder, and whether that report found it still counted.
struct Report
{
    char holder;
    TPart part;
    qint64 bytes;
    bool stillCounted;
};

// Sends up to limit bytes, as fast as the connection takes them, for at most
// ms (never blocking), in a thread of its own, or until the connection is
// cut off; then closes the way the test asks. A reset closes the descriptor.
class Flooder
{
public:
    enum Close { Keep, Orderly, Reset };

    void start(int &fd, int ms, Close close, qint64 limit = std::numeric_limits<qint64>::max())
    {
        fFd = fd;
        if (close == Reset)
            fd = -1;
        fThread = std::thread([=] {
            ::fcntl(fFd, F_SETFL, ::fcntl(fFd, F_GETFL) | O_NONBLOCK);
            const QByteArray chunk(64 * KiB, 'f');
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < ms && fSent < limit) {
                pollfd p{fFd, POLLOUT, 0};
                if (::poll(&p, 1, 50) < 0)
                    break;
                if (p.revents & (POLLERR | POLLHUP)) {
                    fCutOff = true;
                    break;
                }
                const size_t size = size_t(qMin<qint64>(chunk.size(), limit - fSent));
                const ssize_t n = ::send(fFd, chunk.constData(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    fSent += n;
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    fCutOff = true;
                    break;
                }
            }
            if (close == Orderly)
                ::shutdown(fFd, SHUT_WR);
            if (close == Reset) {
                const linger now{1, 0};
                ::setsockopt(fFd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                ::close(fFd);
            }
        });
    }
    ~Flooder()
    {
        if (fThread.joinable())
            fThread.join();
    }
    void join() { fThread.join(); }
    qint64 sent() const { return fSent; }
    // Whether the other side ended the connection while bytes were still to go.
    bool cutOff() const { return fCutOff; }

private:
    int fFd = -1;
    std::thread fThread;
    std::atomic<qint64> fSent{0};
    std::atomic<bool> fCutOff{false};
};

// A TTCPSocket connected out to a raw peer on loopback.
struct Connection
{
    explicit Connection(RawListener &listener)
    {
        socket.fHost = QStringLiteral("127.0.0.1");
        socket.fPort = listener.port();
        socket.start();
        if (socket.waitConnected(5000))
            peer = listener.accept(5000);
    }
    ~Connection()
    {
        socket.setHoldingAccount(nullptr);
        closeFd(peer);
    }
    TTCPSocket socket;
    int peer = -1;
};

// A connection whose socket reports what it holds to its own holder, which
// ends it by aborting the socket. Members end in reverse order: the socket
// stops and lets go of the holder before the holder leaves the budget.
struct HeldConnection
{
    HeldConnection(RawListener &listener, TByteBudget &budget)
        : holding(budget, [this] { connection.socket.myAbort(); }), connection(listener)
    {
        connection.socket.setHoldingAccount(&holding);
    }
    TByteBudget::THolder holding;
    Connection connection;
};

} // namespace

// Holders report parts of what they hold; whenever the holders that count
// pass the budget, the one holding the most is ended, whoever reported.
TEST(ByteBudget, TheHolderThatHoldsTheMostIsEnded)
{
    struct Case
    {
        const char *name;
        std::vector<Report> reports;
        std::string ended;   // holders ended at the end, in name order
        qint64 heldAtTheEnd; // what the holders that count hold then
    };
    const Case cases[] = {
        {"a flood passes the budget: it goes, the small honest one stays",
         {{'h', TPart::Buffers, 4 * KiB, true},
          {'f', TPart::Buffers, 6 * MiB, true},
          {'g', TPart::Messages, 3 * MiB, true},
          {'f', TPart::Messages, 2 * MiB, false}},
         "f", 4 * KiB + 3 * MiB},
        {"the honest one's few bytes pass the budget: the largest goes, not the honest one",
         {{'f', TPart::Buffers, 10 * MiB - 2 * KiB, true}, {'h', TPart::Messages, 4 * KiB, true}},
         "f", 4 * KiB},
        {"a newcomer that passes the budget holding the most ends itself",
         {{'h', TPart::Buffers, 4 * KiB, true},
          {'f', TPart::Buffers, 4 * MiB, true},
          {'g', TPart::Buffers, 5 * MiB, true},
          {'k', TPart::Buffers, 9 * MiB, false}},
         "k", 4 * KiB + 9 * MiB},
        {"a holder's parts add up",
         {{'f', TPart::Buffers, 4 * MiB, true},
          {'h', TPart::Buffers, 2 * MiB, true},
          {'g', TPart::Buffers, 3 * MiB, true},
          {'g', TPart::Messages, 2 * MiB, false}},
         "g", 6 * MiB},
        {"what is given back makes room",
         {{'f', TPart::Buffers, 8 * MiB, true}, {'f', TPart::Buffers, 1 * MiB, true},
          {'g', TPart::Buffers, 8 * MiB, true}},
         "", 9 * MiB},
        {"an ended holder no longer counts: the others fill the budget again",
         {{'f', TPart::Buffers, 11 * MiB, false}, {'g', TPart::Buffers, 9 * MiB, true},
          {'h', TPart::Buffers, 1 * MiB, true}},
         "f", 10 * MiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TByteBudget budget(10 * MiB);
        std::string ended;
        std::map<char, std::unique_ptr<TByteBudget::THolder>> holders;
        for (const Report &r : c.reports) {
            auto &holder = holders[r.holder];
            if (!holder) {
                const char name = r.holder;
                holder = std::make_unique<TByteBudget::THolder>(budget, [&ended, name] { ended += name; });
            }
            EXPECT_EQ(holder->set(r.part, r.bytes), r.stillCounted) << r.holder << " reports " << r.bytes;
        }
        std::sort(ended.begin(), ended.end());
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(budget.heldBytes(), c.heldAtTheEnd);
        EXPECT_LE(budget.heldBytes(), budget.limitBytes());
    }
}

// A holder that has left (its connection passed the password) no longer
// counts and is never ended, however much it holds.
TEST(ByteBudget, AHolderThatLeftIsNeverEnded)
{
    TByteBudget budget(10 * MiB);
    bool leftEnded = false;
    bool floodEnded = false;
    TByteBudget::THolder left(budget, [&] { leftEnded = true; });
    TByteBudget::THolder flood(budget, [&] { floodEnded = true; });
    ASSERT_TRUE(left.set(TPart::Buffers, 8 * MiB));
    left.leave();
    EXPECT_EQ(budget.heldBytes(), 0);
    EXPECT_TRUE(left.set(TPart::Messages, 30 * MiB));
    EXPECT_TRUE(flood.set(TPart::Buffers, 9 * MiB));
    EXPECT_FALSE(flood.add(TPart::Buffers, 2 * MiB));
    EXPECT_TRUE(floodEnded);
    EXPECT_FALSE(leftEnded);
    EXPECT_EQ(budget.heldBytes(), 0);
}

// Connections report their read-ahead and device buffers: of two whose
// readers stand still, the one whose peer floods is cut off once the budget
// is spent, and the one whose peer sent a few KiB goes on and reads them.
TEST(ByteBudget, ConnectionsReportWhatTheyHoldAndTheFloodIsCutOff)
{
    RawListener listener;
    TByteBudget budget(1 * MiB);
    HeldConnection floodHeld(listener, budget);
    HeldConnection honestHeld(listener, budget);
    Connection &flood = floodHeld.connection;
    Connection &honest = honestHeld.connection;
    TByteBudget::THolder &floodHolding = floodHeld.holding;
    TByteBudget::THolder &honestHolding = honestHeld.holding;
    ASSERT_GE(flood.peer, 0);
    ASSERT_GE(honest.peer, 0);

    const QByteArray few(4 * KiB, 'h');
    ASSERT_TRUE(sendAll(honest.peer, few));
    // The honest few KiB are held and counted before the flood begins, so
    // that the flood has to push past them.
    ASSERT_TRUE(waitFor([&] { return honestHolding.heldBytes() >= few.size(); }, SettleMs));
    Flooder flooder;
    flooder.start(flood.peer, SettleMs, Flooder::Keep);
    qint64 mostHeld = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            mostHeld = qMax(mostHeld, budget.heldBytes());
            return floodHolding.ended();
        },
        SettleMs));
    flooder.join();
    EXPECT_LE(mostHeld, budget.limitBytes());
    // A connection reports its read-ahead as allocated, and a growing buffer
    // allocates up to twice what it holds: a flood that its reader keeps pace
    // with is cut once it has sent about half of what the honest one leaves,
    // one that outruns its reader later. Either way it has been cut for what
    // it sent, and not sooner.
    EXPECT_GT(flooder.sent(), (budget.limitBytes() - few.size()) / 2);
    EXPECT_TRUE(flooder.cutOff());
    EXPECT_TRUE(flood.socket.isTerminated());
    QByteArray got;
    EXPECT_FALSE(flood.socket.readData(4, got));

    EXPECT_FALSE(honestHolding.ended());
    EXPECT_GE(honestHolding.heldBytes(), few.size());
    ASSERT_TRUE(honest.socket.readData(few.size(), got));
    EXPECT_EQ(got, few);
    EXPECT_LE(budget.heldBytes(), budget.limitBytes());
}

// A reader that stands still while its peer sends more than the read-ahead
// and then closes learns of the close at the paused watch's next look, though
// the bytes before it still wait unread (the device no longer reads then, so
// it would not see the close itself); they stay readable. An orderly close travels
// after the bytes before it, so that peer sends no more than this side
// takes in; one that resets sends until the connection is full.
TEST(ByteBudget, AStillReaderLearnsOfThePeersCloseAtOnce)
{
    struct Case
    {
        const char *name;
        Flooder::Close close;
        qint64 limit;
        int floodMs; // a bound on the flood, not a guess at how long it takes
    };
    const Case cases[] = {
        {"orderly close", Flooder::Orderly, TMySocketBase::MaxReadAheadBytes + MiB / 2, SettleMs},
        {"reset", Flooder::Reset, std::numeric_limits<qint64>::max(), 1000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RawListener listener;
        Connection c(listener);
        ASSERT_GE(c.peer, 0);
        Flooder flooder;
        flooder.start(c.peer, k.floodMs, k.close, k.limit);
        flooder.join();
        ASSERT_GT(flooder.sent(), TMySocketBase::MaxReadAheadBytes);
        QElapsedTimer t;
        t.start();
        EXPECT_TRUE(waitFor([&] { return c.socket.peerHasClosed(); }, SettleMs));
        // Without the watch it would learn of it only once a reader asked
        // for more, and then no sooner than the read's stall time-out.
        EXPECT_LT(t.elapsed(), TMySocketBase::DefaultReadTimeoutMs);
        QByteArray got;
        ASSERT_TRUE(c.socket.readData(4, got));
        EXPECT_EQ(got, QByteArray("ffff"));
    }
}
