// Command channels of a logged-on Viewer that sends large requests and does
// not read the answers: the service lets each request go before it answers,
// counts what all command channels hold (not what a request might take)
// against one budget (a channel that would pass it ends without a word,
// while small ones are served), keeps an unread reply charged until it
// leaves or the Viewer has taken none of it for the stall time, and
// afterwards serves as before.

#include "flood_fixture.h"

#include "common/my_socket_base.h"
#include "host/host_cmd_processor_thread.h"

#include <QElapsedTimer>
#include <QThread>

#include <memory>
#include <random>
#include <vector>

using namespace kolvo::viewer;
using kolvo::test::FloodFixture;
using kolvo::test::waitFor;

namespace {

constexpr qint32 CmdEcho = 1;
constexpr qint32 CmdKeepAlive = 5;
constexpr int NonReadingChannels = 30;
// 16 MB of text to echo, in a request of about 16 KB.
constexpr int CompressibleCharacters = 8000000;
// The heaviest request: an echo of 16 million characters in UTF-8. While it
// is parsed it holds its block, the list's text and the list, the last two
// at two bytes a character.
constexpr int HeaviestCharacters = 16000000;
constexpr qint64 HeaviestHoldsAtLeast = 5 * qint64(HeaviestCharacters);
// Random text whose request and reply are each about 15 MB.
constexpr int IncompressibleCharacters = 8200000;
// What a request of random text holds at its peak, in multiples of its size
// (its block, text and list, with the block's doubled room to spare).
constexpr int RandomRequestPeakFactor = 4;
// Requests of about 15 MB that stay one byte short.
constexpr int ArrivingHolders = 5;
constexpr int UnreadReplyHolders = 4;
constexpr int ConcurrentEchoRounds = 3;
constexpr qint64 FloodCeilingKb = 256 * 1024;
// For the service to work through a burst of requests.
constexpr int BurstWorkMs = 5000;
// For the service to read a request's length word, and what has come of
// several requests.
constexpr int LengthTakenMs = 1000;
constexpr int RequestsTakenMs = 2000;
constexpr int CloseWaitMs = 5000;
constexpr int ReplyOnItsWayMs = 30000;
// What of a reply waits in the Viewer's system once it is on its way.
constexpr qint64 ReplyFlowingBytes = 16 * 1024;
constexpr int HolderReceiveBufferBytes = 64 * 1024;
// Between the service's stall clock and what the test sees of it.
constexpr int StallSlackMs = 1000;
// For the room the first holder's end makes, beyond its stall and flush.
constexpr int RoomWaitSlackMs = 15000;

// Stalled requests whose length words promise the same small size, on
// channels from several networks (the per-network cap is 32).
struct StalledCase {
    const char *name;
    int channels;
    int length;
};
constexpr int ChannelsPerNetwork = 25;

// The heaviest request for session (empty when it cannot be encoded).
QByteArray heaviestRequest(const Session &session)
{
    const QByteArray list = QByteArray(HeaviestCharacters, 'a') + "\r\n1\r\n";
    QByteArray packed;
    QByteArray blob;
    if (!wire::zlibCompress(wire::int32LE(list.size()) + list, packed) || !wire::encryptBlob(session.key, packed, blob))
        return QByteArray();
    return wire::int32BE(blob.size()) + blob;
}

// Text that zlib can hardly shrink: random characters of a block of 20992.
QString randomText(int characters)
{
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> pick(0x4E00, 0x9FFF);
    QString text(characters, Qt::Uninitialized);
    for (QChar &c : text)
        c = QChar(pick(rng));
    return text;
}

class CommandBudget : public FloodFixture
{
protected:
    void SetUp() override
    {
        startFloodService();
        fSession = logonOk();
        ASSERT_TRUE(fSession.valid());
        ASSERT_TRUE(viewer().command(fSession, CmdKeepAlive).done); // warm up the command path
        fLarge = Viewer::commandRequest(fSession, CmdEcho, {QString(CompressibleCharacters, QLatin1Char('a'))});
        ASSERT_FALSE(fLarge.isEmpty());
        ASSERT_LT(fLarge.size(), 64 * 1024);
        fHeaviest = heaviestRequest(fSession);
        ASSERT_FALSE(fHeaviest.isEmpty());
    }

    // Within the ceiling, then the fresh logon's commands are served too.
    void expectWithinCeilingAndServed(qint64 before)
    {
        expectWithinCeiling(before, FloodCeilingKb);
        const Session fresh = logonOk();
        ASSERT_TRUE(fresh.valid());
        const CommandResult echo = viewer().command(fresh, CmdEcho, {QStringLiteral("still here")});
        EXPECT_TRUE(echo.done) << echo.error.toStdString();
        EXPECT_EQ(echo.list, (QStringList{QStringLiteral("still here"), QStringLiteral("1")}));
    }

    // While the budget is held: the heaviest request, which would pass it,
    // ends its channel without a word; small commands are served.
    void expectHeaviestRefusedSmallServed()
    {
        Link link;
        ASSERT_TRUE(viewer().openChannel(link, wire::KindCommand, fSession));
        ASSERT_TRUE(link.write(fHeaviest));
        QByteArray trailing;
        EXPECT_TRUE(link.waitPeerClosed(CloseWaitMs, &trailing)) << "the channel past the budget is ended";
        EXPECT_TRUE(trailing.isEmpty()) << "without a word, not " << trailing.size() << " bytes";
        const CommandResult echo = viewer().command(fSession, CmdEcho, {QStringLiteral("small")});
        EXPECT_TRUE(echo.done) << echo.error.toStdString();
        EXPECT_EQ(echo.list, (QStringList{QStringLiteral("small"), QStringLiteral("1")}));
        EXPECT_TRUE(viewer().command(fSession, CmdKeepAlive).done);
    }

    // The heaviest request is answered: its reply begins to arrive (the
    // test Viewer does not take in a reply that inflates past 16 MiB).
    bool heaviestServed()
    {
        Link link;
        if (!viewer().openChannel(link, wire::KindCommand, fSession) || !link.write(fHeaviest))
            return false;
        qint32 word = 0;
        do {
            if (!link.readInt32(word))
                return false;
        } while (word == 0); // busy
        qint32 form = 0;
        qint32 length = 0;
        return word == 1 && link.readInt32(form) && form == 1 && link.readInt32(length) && length > 0;
    }

    bool largeServed()
    {
        const CommandResult r = viewer().command(fSession, CmdEcho, {QString(CompressibleCharacters, QLatin1Char('a'))});
        return r.done && r.list.size() == 2 && r.list.at(0).size() == CompressibleCharacters;
    }

    Session fSession;
    // An echo of 16 MB of text in a request of about 16 KB.
    QByteArray fLarge;
    QByteArray fHeaviest;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Builds, CommandBudget, ::testing::ValuesIn(kolvo::test::BothHostBuilds),
                         kolvo::test::hostBuildName);

// Thirty channels send an echo of 16 MB of text, compressed to 16 KB, and
// never read: the service holds neither the requests nor their parameters
// while it waits for the Viewers, and the budget bounds what the requests
// take on their way.
TEST_P(CommandBudget, NonReadingChannelsWithCompressibleRequests)
{
    const qint64 before = settledPeakKb();
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < NonReadingChannels; ++i) {
        links.push_back(std::make_unique<Link>());
        ASSERT_TRUE(viewer().openChannel(*links.back(), wire::KindCommand, fSession)) << "channel " << i;
        links.back()->stopReading();
    }
    for (const auto &link : links)
        ASSERT_TRUE(link->write(fLarge));
    QThread::msleep(BurstWorkMs);
    expectWithinCeilingAndServed(before);
    EXPECT_TRUE(largeServed());
}

// Viewers' requests of about 15 MB are still arriving, one byte short: what
// has come of them fills most of the budget, so the heaviest request is
// ended without a word while small commands are served; the last of them is
// answered once it is in, beside the others, and once they have gone the
// large echo is served again.
TEST_P(CommandBudget, ChannelPastTheBudgetWhileRequestsArrive)
{
    const QString text = randomText(IncompressibleCharacters);
    const QByteArray random = Viewer::commandRequest(fSession, CmdEcho, {text});
    ASSERT_FALSE(random.isEmpty());
    // Even with one of them not yet taken; and beside the others one has
    // room to be answered.
    ASSERT_GT((ArrivingHolders - 1) * random.size() + HeaviestHoldsAtLeast, TCmdChannelCharge::BudgetBytes);
    ASSERT_LE((ArrivingHolders - 1 + RandomRequestPeakFactor) * random.size(), TCmdChannelCharge::BudgetBytes);

    std::vector<std::unique_ptr<Link>> holders;
    for (int i = 0; i < ArrivingHolders; ++i) {
        holders.push_back(std::make_unique<Link>());
        ASSERT_TRUE(viewer().openChannel(*holders.back(), wire::KindCommand, fSession)) << "holder " << i;
        ASSERT_TRUE(holders.back()->write(random.left(random.size() - 1))) << "holder " << i;
    }
    QThread::msleep(RequestsTakenMs);
    expectHeaviestRefusedSmallServed();

    // The last to have sent is the furthest from the service's read
    // time-out; its answer may take a while on a loaded machine.
    Link &last = *holders.back();
    last.setReadTimeout(ReplyOnItsWayMs);
    ASSERT_TRUE(last.write(random.right(1)));
    const CommandResult held = Viewer::commandAnswer(last, fSession);
    EXPECT_TRUE(held.done) << held.error.toStdString();
    ASSERT_EQ(held.list.size(), 2);
    EXPECT_TRUE(held.list.at(0) == text);

    // Their ends make room (the service sees them a moment later).
    holders.clear();
    EXPECT_TRUE(waitFor([&] { return largeServed(); }, ReplyOnItsWayMs));
}

// Two Viewers send the large echo at once, again and again: each holds what
// it has taken so far, so both fit the budget together and both are answered.
TEST_P(CommandBudget, TwoConcurrentLargeEchoesAreBothAnswered)
{
    for (int round = 0; round < ConcurrentEchoRounds; ++round) {
        Link first, second;
        ASSERT_TRUE(viewer().openChannel(first, wire::KindCommand, fSession));
        ASSERT_TRUE(viewer().openChannel(second, wire::KindCommand, fSession));
        ASSERT_TRUE(first.write(fLarge));
        ASSERT_TRUE(second.write(fLarge));
        for (Link *link : {&first, &second}) {
            const CommandResult r = Viewer::commandAnswer(*link, fSession);
            EXPECT_TRUE(r.done) << "round " << round << ": " << r.error.toStdString();
            ASSERT_EQ(r.list.size(), 2) << "round " << round;
            EXPECT_EQ(r.list.at(0).size(), CompressibleCharacters) << "round " << round;
        }
    }
}

// Many channels stall in small requests: they hold what they have sent, so
// a keep-alive and an honest command are answered beside them.
TEST_P(CommandBudget, StalledSmallRequestsLeaveCommandsServed)
{
    const StalledCase cases[] = {{"50 requests of 36 bytes", 50, 36}, {"7 requests of 250 bytes", 7, 250}};
    const QString honest = QStringLiteral("an honest command ").repeated(100);
    for (const StalledCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Link>> stalled;
        for (int i = 0; i < c.channels; ++i) {
            stalled.push_back(std::make_unique<Link>());
            const QString source = QStringLiteral("127.%1.0.%2").arg(1 + i / ChannelsPerNetwork).arg(1 + i % ChannelsPerNetwork);
            ASSERT_TRUE(viewer().openChannel(*stalled.back(), wire::KindCommand, fSession, nullptr, source))
                << "channel " << i;
            ASSERT_TRUE(stalled.back()->write(wire::int32BE(c.length) + QByteArray(c.length - 1, 'x')));
        }
        QThread::msleep(LengthTakenMs);
        const CommandResult keepAlive = viewer().command(fSession, CmdKeepAlive);
        EXPECT_TRUE(keepAlive.done) << keepAlive.error.toStdString();
        const CommandResult echo = viewer().command(fSession, CmdEcho, {honest});
        EXPECT_TRUE(echo.done) << echo.error.toStdString();
        EXPECT_EQ(echo.list, (QStringList{honest, QStringLiteral("1")}));
    }
}

// Four Viewers have each had a 15 MB reply written and read none of it: the
// replies stay charged while they wait in the service, so the heaviest
// request passes the budget; once the Viewers have taken nothing for the
// stall time their channels end and it is served again.
TEST_P(CommandBudget, UnreadRepliesHoldTheBudgetUntilTheirStall)
{
    const QByteArray random =
        Viewer::commandRequest(fSession, CmdEcho, {randomText(IncompressibleCharacters)});
    ASSERT_FALSE(random.isEmpty());
    // Each reply is as large as its request: all of them and the heaviest
    // request pass the budget; all but one leave room for the last request.
    const qint64 reply = random.size();
    ASSERT_GT(UnreadReplyHolders * reply + HeaviestHoldsAtLeast, TCmdChannelCharge::BudgetBytes);
    ASSERT_LE((UnreadReplyHolders - 1 + RandomRequestPeakFactor) * reply, TCmdChannelCharge::BudgetBytes);

    std::vector<std::unique_ptr<Link>> holders;
    QElapsedTimer sinceFirstReply;
    for (int i = 0; i < UnreadReplyHolders; ++i) {
        holders.push_back(std::make_unique<Link>());
        Link &link = *holders.back();
        ASSERT_TRUE(viewer().openChannel(link, wire::KindCommand, fSession)) << "holder " << i;
        link.stopReading();
        link.limitReceiveBuffer(HolderReceiveBufferBytes);
        ASSERT_TRUE(link.write(random)) << "holder " << i;
        ASSERT_TRUE(waitFor([&] { return link.unreadInSystem() >= ReplyFlowingBytes; }, ReplyOnItsWayMs))
            << "holder " << i << " gets its reply";
        if (i == 0)
            sinceFirstReply.start();
    }
    expectHeaviestRefusedSmallServed();

    // The first holders' ends make room.
    EXPECT_TRUE(waitFor([&] { return heaviestServed(); },
                        THostCmdProcessorThread::ReplyStallMs + TMySocketBase::StopFlushMs + RoomWaitSlackMs));
    EXPECT_GE(sinceFirstReply.elapsed(), THostCmdProcessorThread::ReplyStallMs - StallSlackMs)
        << "the unread replies were held until their stall";
}
