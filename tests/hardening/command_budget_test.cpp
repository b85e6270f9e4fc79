// Command channels of a logged-on Viewer that sends large requests and does
// not read the answers: the service lets each request go before it answers,
// counts what all command channels hold against one budget (a channel that
// would pass it ends without a word, while smaller ones are served), keeps
// an unread reply charged until it leaves or the Viewer has taken none of it
// for the stall time, and afterwards serves as before.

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
// Random text whose request and reply are each about 15 MB.
constexpr int IncompressibleCharacters = 8200000;
constexpr int UnreadReplyHolders = 4;
constexpr qint64 FloodCeilingKb = 256 * 1024;
// For the service to work through a burst of requests.
constexpr int BurstWorkMs = 5000;
// For the service to read a request's length word.
constexpr int LengthTakenMs = 1000;
constexpr int CloseWaitMs = 5000;
constexpr int ReplyOnItsWayMs = 30000;
// What of a reply waits in the Viewer's system once it is on its way.
constexpr qint64 ReplyFlowingBytes = 16 * 1024;
constexpr int HolderReceiveBufferBytes = 64 * 1024;
// Between the service's stall clock and what the test sees of it.
constexpr int StallSlackMs = 1000;
// For the room the first holder's end makes, beyond its stall and flush.
constexpr int RoomWaitSlackMs = 15000;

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

    // While the budget is held: the large request, whose charge would pass
    // it, ends its channel without a word; small commands are served.
    void expectLargeRefusedSmallServed()
    {
        Link link;
        ASSERT_TRUE(viewer().openChannel(link, wire::KindCommand, fSession));
        ASSERT_TRUE(link.write(fLarge));
        QByteArray trailing;
        EXPECT_TRUE(link.waitPeerClosed(CloseWaitMs, &trailing)) << "the channel past the budget is ended";
        EXPECT_TRUE(trailing.isEmpty()) << "without a word, not " << trailing.size() << " bytes";
        const CommandResult echo = viewer().command(fSession, CmdEcho, {QStringLiteral("small")});
        EXPECT_TRUE(echo.done) << echo.error.toStdString();
        EXPECT_EQ(echo.list, (QStringList{QStringLiteral("small"), QStringLiteral("1")}));
        EXPECT_TRUE(viewer().command(fSession, CmdKeepAlive).done);
    }

    bool largeServed()
    {
        const CommandResult r = viewer().command(fSession, CmdEcho, {QString(CompressibleCharacters, QLatin1Char('a'))});
        return r.done && r.list.size() == 2 && r.list.at(0).size() == CompressibleCharacters;
    }

    static qint64 chargeOf(const QByteArray &request)
    {
        return THostCmdProcessorThread::requestCharge(request.size() - 4);
    }

    Session fSession;
    // An echo of 16 MB of text in a request of about 16 KB.
    QByteArray fLarge;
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

// One Viewer's request of the largest charge is still arriving: another
// such request would pass the budget and is ended without a word, small
// commands are served meanwhile, and the first is answered once it is in.
TEST_P(CommandBudget, ChannelPastTheBudgetWhileARequestArrives)
{
    const QByteArray small = Viewer::commandRequest(fSession, CmdEcho, {QStringLiteral("small")});
    ASSERT_GT(2 * chargeOf(fLarge), TCmdChannelCharge::BudgetBytes);
    ASSERT_LE(chargeOf(fLarge) + 2 * chargeOf(small), TCmdChannelCharge::BudgetBytes);

    Link holder;
    ASSERT_TRUE(viewer().openChannel(holder, wire::KindCommand, fSession));
    ASSERT_TRUE(holder.write(fLarge.left(fLarge.size() - 1)));
    QThread::msleep(LengthTakenMs);
    expectLargeRefusedSmallServed();

    ASSERT_TRUE(holder.write(fLarge.right(1)));
    const CommandResult held = Viewer::commandAnswer(holder, fSession);
    EXPECT_TRUE(held.done) << held.error.toStdString();
    ASSERT_EQ(held.list.size(), 2);
    EXPECT_EQ(held.list.at(0), QString(CompressibleCharacters, QLatin1Char('a')));
    EXPECT_TRUE(largeServed());
}

// Four Viewers have each had a 15 MB reply written and read none of it: the
// replies stay charged while they wait in the service, so the large request
// passes the budget; once the Viewers have taken nothing for the stall time
// their channels end and it is served again.
TEST_P(CommandBudget, UnreadRepliesHoldTheBudgetUntilTheirStall)
{
    const QByteArray random =
        Viewer::commandRequest(fSession, CmdEcho, {randomText(IncompressibleCharacters)});
    ASSERT_FALSE(random.isEmpty());
    // Each reply is as large as its request: four of them and the large
    // request pass the budget, three and a random request's own charge do not.
    const qint64 reply = random.size();
    ASSERT_LE(3 * reply + chargeOf(random), TCmdChannelCharge::BudgetBytes);
    ASSERT_GT(UnreadReplyHolders * reply + chargeOf(fLarge), TCmdChannelCharge::BudgetBytes);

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
    expectLargeRefusedSmallServed();

    // The first holder's end makes room.
    EXPECT_TRUE(waitFor([&] { return largeServed(); },
                        THostCmdProcessorThread::ReplyStallMs + TMySocketBase::StopFlushMs + RoomWaitSlackMs));
    EXPECT_GE(sinceFirstReply.elapsed(), THostCmdProcessorThread::ReplyStallMs - StallSlackMs)
        << "the unread replies were held until their stall";
}
