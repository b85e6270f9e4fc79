// The service's screen channel against the test Viewer and the fake worker:
// the opening bytes, frames and their pacing, the cut for old Viewers, the
// relay of input and data, and the ways a channel ends.

#include "screen_fixture.h"

#include <QElapsedTimer>

#include <csignal>

using namespace kolvo::viewer;
using kolvo::test::bitmapRecord;
using kolvo::test::HeldScreen;
using kolvo::test::ScreenFixture;
using kolvo::test::waitFor;

namespace {

constexpr int WorkerGoneMs = 5000;
// Bounds of waits that a loaded machine only lengthens: two looks at every
// held channel, the end of a stopped one, a freed place taken again.
constexpr int HeldLookMs = 15000;
constexpr int ChannelEndMs = 15000;
constexpr int ReopenMs = 30000;

// The host's record: the display's size, every other element 0, in the
// record text form (written by the test Viewer's own encoder).
QByteArray expectedHostRecord(int width, int height)
{
    ScreenSettings s;
    s.pixelFormat = 0;
    s.screenWidth = quint32(width);
    s.screenHeight = quint32(height);
    s.codecType = 0;
    s.codecQuality = 0;
    return s.toXml();
}

// The settings record the worker was opened with, from its kind-3 line.
ScreenSettings kindScreenSettings(const kolvo::test::WorkerEvent &e)
{
    ScreenSettings s;
    const int at = e.rest.indexOf(QStringLiteral("record="));
    ScreenSettings::fromXml(QByteArray::fromBase64(e.rest.mid(at + 7).toLatin1()), s);
    return s;
}

QString controlIdOf(const kolvo::test::WorkerEvent &e)
{
    return e.rest.section(QLatin1Char(' '), 0, 0);
}

} // namespace

class ScreenChannel : public ScreenFixture
{
};

TEST_F(ScreenChannel, OpeningBytesHostRecordAndTheViewersSettingsReachTheWorker)
{
    startScreenService();
    ScreenSettings settings;
    settings.pixelFormat = 15; // used as 16
    settings.codecType = 7;    // not a codec: bitmaps
    ScreenOpening opening;
    auto screen = openScreen(settings, wire::BuildNumber, &opening);
    ASSERT_TRUE(screen);
    EXPECT_EQ(opening.firstWords.toHex(), QByteArray("0000000100000000"));
    const QByteArray record = expectedHostRecord(FakeWidth, FakeHeight);
    EXPECT_EQ(opening.hostLength, wire::int64LE(record.size()));
    EXPECT_EQ(opening.hostRecord, record);

    ASSERT_TRUE(waitForEvents(QStringLiteral("kind3"), 1, FrameWaitMs));
    ASSERT_TRUE(waitForEvents(QStringLiteral("kind4"), 1, FrameWaitMs));
    const auto kind3 = events(QStringLiteral("kind3")).front();
    const ScreenSettings used = kindScreenSettings(kind3);
    EXPECT_EQ(used.pixelFormat, 16);
    EXPECT_EQ(used.codecType, 0u);
    EXPECT_TRUE(kind3.rest.contains(QStringLiteral("zstd=1 vpx=1"))) << kind3.rest.toStdString();
    // One control session pairs the two channels.
    EXPECT_EQ(controlIdOf(kind3), controlIdOf(events(QStringLiteral("kind4")).front()));
}

TEST_F(ScreenChannel, OversizedSettingsRecordIsWarnedAboutAndStillRead)
{
    fService.setErrorFile(fEnv.root() + QStringLiteral("/service.err"));
    startScreenService();
    ScreenClient screen(*fViewer, logonOk());
    ScreenSettings settings;
    settings.pixelFormat = 15;
    settings.codecQuality = 3;
    // One byte past the size that draws the warning: white space after the
    // record's root element.
    QByteArray record = settings.toXml();
    record.append(QByteArray(1048577 - record.size(), ' '));
    ASSERT_TRUE(screen.open(record));
    ASSERT_TRUE(waitForEvents(QStringLiteral("kind3"), 1, FrameWaitMs));
    const ScreenSettings used = kindScreenSettings(events(QStringLiteral("kind3")).front());
    EXPECT_EQ(used.pixelFormat, 16);
    EXPECT_EQ(used.codecQuality, 3u);
    ScreenPacket p;
    EXPECT_TRUE(screen.readPacket(p, FrameWaitMs));
    const QString err = serviceStderr();
    EXPECT_TRUE(err.contains(QStringLiteral("transportScreen unexpected size: 1048577\n"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("closed: unexpected size"))) << err.toStdString();
}

TEST_F(ScreenChannel, ScreenSizeIsAskedAgainUntilALateWorkerListens)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("KOLVO_FAKE_WORKER_LISTEN_DELAY_MS"), QStringLiteral("2500"));
    startScreenService(env);
    ScreenOpening opening;
    auto screen = openScreen(ScreenSettings{}, wire::BuildNumber, &opening);
    ASSERT_TRUE(screen);
    EXPECT_EQ(opening.hostRecord, expectedHostRecord(FakeWidth, FakeHeight));
}

TEST_F(ScreenChannel, IdleWorkerGivesNoFrameAboutEveryHalfSecond)
{
    startScreenService();
    auto screen = openScreen(ScreenSettings{});
    ASSERT_TRUE(screen);
    ScreenPacket p;
    ASSERT_TRUE(screen->readPacket(p, FrameWaitMs));
    EXPECT_EQ(p.code, screen::NoFrame);
    QList<qint64> times;
    while (times.size() < 6) {
        ASSERT_TRUE(screen->readPacket(p, 2000));
        ASSERT_EQ(p.code, screen::NoFrame);
        times.append(p.atMs);
    }
    const double average = double(times.last() - times.first()) / (times.size() - 1);
    EXPECT_GT(average, 350.0);
    EXPECT_LT(average, 800.0);
}

// Without acknowledgements the credit of 2 lets three frames out as they
// come (it is taken after a frame is sent); the fourth waits about a second.
// Acknowledgements beyond the credit do not add to it.
struct CreditCase
{
    const char *name;
    int acksBefore;
};

void PrintTo(const CreditCase &c, std::ostream *os) { *os << c.name; }

class ScreenCredit : public ScreenFixture, public ::testing::WithParamInterface<CreditCase>
{
};

TEST_P(ScreenCredit, FourthFrameWaitsForTheCredit)
{
    startScreenService();
    auto screen = openScreen(ScreenSettings{});
    ASSERT_TRUE(screen);
    ScreenPacket p;
    ASSERT_TRUE(screen->readPacket(p, FrameWaitMs));
    for (int i = 0; i < GetParam().acksBefore; ++i)
        ASSERT_TRUE(screen->ack());
    QThread::msleep(300);
    QList<QByteArray> sent;
    for (int i = 0; i < 4; ++i) {
        sent.append(bitmapRecord(1000 + i, quint32(i)));
        spool(QStringLiteral("%1.frame").arg(i), sent.last());
    }
    QList<qint64> at;
    for (int i = 0; i < 4; ++i) {
        ScreenFrame f;
        ASSERT_TRUE(screen->readFrame(f, FrameWaitMs)) << i;
        ASSERT_EQ(f.pieces.size(), 1);
        EXPECT_EQ(f.bytes(), sent.at(i)) << i;
        at.append(f.atMs);
    }
    EXPECT_LT(at[1] - at[0], 500);
    EXPECT_LT(at[2] - at[1], 500);
    EXPECT_GE(at[3] - at[2], 900);
}

INSTANTIATE_TEST_SUITE_P(Acks, ScreenCredit,
                         ::testing::Values(CreditCase{"none", 0}, CreditCase{"three_in_a_row", 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// A frame of about 100 KB of records: Viewer builds up to 70249 get chunks of
// whole records, each but the last past 40960 bytes; later ones one packet.
// A last record whose header claims more than the buffer holds goes out as
// the rest of the buffer.
struct CutCase
{
    const char *name;
    qint32 build;
    bool chunked;
    bool truncatedTail;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class ScreenCut : public ScreenFixture, public ::testing::WithParamInterface<CutCase>
{
};

TEST_P(ScreenCut, FrameGoesOutWhole)
{
    startScreenService();
    auto screen = openScreen(ScreenSettings{}, GetParam().build);
    ASSERT_TRUE(screen);
    screen->setChunkedFrames(GetParam().chunked);
    QByteArray frame;
    QList<int> recordEnds;
    for (int i = 0; i < 9; ++i) {
        frame += bitmapRecord(9000 + 937 * i, quint32(100 + i));
        recordEnds.append(frame.size());
    }
    if (GetParam().truncatedTail) {
        frame += bitmapRecord(50000, 7).left(36 + 100);
        recordEnds.append(frame.size());
    }
    ASSERT_GT(frame.size(), 100000);
    spool(QStringLiteral("big.frame"), frame);
    ScreenFrame f;
    ASSERT_TRUE(screen->readFrame(f, FrameWaitMs));
    EXPECT_EQ(f.bytes(), frame);
    if (!GetParam().chunked) {
        EXPECT_EQ(f.pieces.size(), 1);
        return;
    }
    EXPECT_GT(f.pieces.size(), 1);
    int offset = 0;
    for (int i = 0; i < f.pieces.size(); ++i) {
        offset += f.pieces.at(i).size();
        EXPECT_TRUE(recordEnds.contains(offset)) << "piece " << i << " cuts a record";
        if (i + 1 < f.pieces.size()) {
            EXPECT_GT(f.pieces.at(i).size(), 40960) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, ScreenCut,
                         ::testing::Values(CutCase{"build_70249", 70249, true, false},
                                           CutCase{"build_70249_record_past_the_end", 70249, true, true},
                                           CutCase{"build_70250", 70250, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreenChannel, InputAndDataReachTheWorkerUnlessInputIsDisabled)
{
    startScreenService();
    auto screen = openScreen(ScreenSettings{});
    ASSERT_TRUE(screen);
    ASSERT_TRUE(waitForEvents(QStringLiteral("kind4"), 1, FrameWaitMs));
    const QByteArray first = screen::inputRecord(1, 0, 10, 20, 0) + screen::inputRecord(2, 1, 10, 20, 0);
    const QByteArray dropped = screen::inputRecord(1, 0, 99, 99, 0);
    const QByteArray last = screen::inputRecord(1, 0, 30, 40, 0);
    ASSERT_TRUE(screen->sendInput(first));
    ASSERT_TRUE(screen->disableInput(true));
    ASSERT_TRUE(screen->sendInput(dropped));
    ASSERT_TRUE(screen->disableInput(false));
    ASSERT_TRUE(screen->sendInput(last));
    wire::Message m;
    m.code = 77;
    ASSERT_TRUE(screen->sendMessage(m));
    ASSERT_TRUE(screen->sendData(QByteArrayLiteral("viewer data")));
    ASSERT_TRUE(waitForEvents(QStringLiteral("input2"), 1, FrameWaitMs));
    const auto inputs = events(QStringLiteral("input1"));
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].rest, QString::fromLatin1(first.toHex()));
    EXPECT_EQ(inputs[1].rest, QString::fromLatin1(last.toHex()));
    EXPECT_EQ(events(QStringLiteral("input2")).front().rest,
              QString::fromLatin1(QByteArrayLiteral("viewer data").toHex()));
    // Viewer messages stay with the service.
    EXPECT_TRUE(events(QStringLiteral("input3")).empty());
}

TEST_F(ScreenChannel, WorkerDataAndMessagesAreRelayed)
{
    startScreenService();
    auto screen = openScreen(ScreenSettings{});
    ASSERT_TRUE(screen);
    spool(QStringLiteral("1.data"), QByteArrayLiteral("for the viewer"));
    ScreenPacket p;
    QElapsedTimer t;
    t.start();
    bool seen = false;
    while (!seen && t.elapsed() < FrameWaitMs) {
        ASSERT_TRUE(screen->readPacket(p, FrameWaitMs));
        seen = p.code == screen::HostData;
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(p.body, QByteArrayLiteral("for the viewer"));
}

// After code 5 or a log-off no input packet reaches the worker, the channel
// ends and its worker is gone within 5 s.
struct EndCase
{
    const char *name;
    bool logOff;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class ScreenEnd : public ScreenFixture, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P(ScreenEnd, NoInputAfterTheEndAndTheWorkerGoes)
{
    startScreenService();
    auto screen = openScreen(ScreenSettings{});
    ASSERT_TRUE(screen);
    ASSERT_TRUE(waitForEvents(QStringLiteral("kind4"), 1, FrameWaitMs));
    ASSERT_TRUE(screen->sendInput(screen::inputRecord(1, 0, 1, 1, 0)));
    ASSERT_TRUE(waitForEvents(QStringLiteral("input1"), 1, FrameWaitMs));
    if (GetParam().logOff) {
        ASSERT_TRUE(fViewer->logOff(screen->session()));
    } else {
        // Input right behind the stop, in the same write.
        QByteArray blob, packed;
        ASSERT_TRUE(wire::zstdCompress(screen::inputRecord(1, 0, 2, 2, 0), packed));
        ASSERT_TRUE(wire::encryptBlob(screen->session().key, packed, blob));
        ASSERT_TRUE(screen->link().write(wire::int32BE(screen::Stop) + wire::int32BE(screen::Input) +
                                         wire::int32BE(blob.size()) + blob));
    }
    for (int i = 0; i < 5; ++i)
        screen->sendInput(screen::inputRecord(1, 0, 3, 3, 0));
    EXPECT_TRUE(screen->waitClosed(WorkerGoneMs));
    EXPECT_TRUE(waitFor([&] { return !anyWorkerAlive(); }, WorkerGoneMs));
    EXPECT_EQ(events(QStringLiteral("input1")).size(), 1u);
    EXPECT_TRUE(serviceAlive());
}

INSTANTIATE_TEST_SUITE_P(Ends, ScreenEnd,
                         ::testing::Values(EndCase{"stop_code", false}, EndCase{"log_off", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Every channel the test holds reads, acknowledges and keeps alive as a
// Viewer does while the others open, however long that takes, and is seen
// open before and after each refused opening: a refusal comes from a cap.
TEST_F(ScreenChannel, FourChannelsPerSessionAndSixteenPerService)
{
    fService.setErrorFile(fEnv.root() + QStringLiteral("/service.err"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kolvo.host.debug=true\nkolvo.screen.debug=true"));
    startScreenService(env);
    std::vector<std::unique_ptr<HeldScreen>> held;
    for (int s = 0; s < 4; ++s) {
        const Session session = logonOk();
        for (int c = 0; c < 4; ++c) {
            held.push_back(std::make_unique<HeldScreen>(*fViewer, session));
            ASSERT_TRUE(held.back()->open()) << s << " " << c;
        }
        if (s == 0) {
            // A fifth on the same session ends like a refused opening.
            ASSERT_TRUE(stillHeld(held, HeldLookMs));
            ScreenClient fifth(*fViewer, session);
            EXPECT_FALSE(fifth.open(ScreenSettings{}.toXml()));
            ASSERT_TRUE(stillHeld(held, HeldLookMs));
        }
    }
    const Session another = logonOk();
    ASSERT_TRUE(stillHeld(held, HeldLookMs));
    ScreenClient seventeenth(*fViewer, another);
    EXPECT_FALSE(seventeenth.open(ScreenSettings{}.toXml()));
    ASSERT_TRUE(stillHeld(held, HeldLookMs));
    // The service names a cap for both refusals.
    const QString refused = QStringLiteral("screen channel refused: too many screen channels");
    EXPECT_EQ(int(serviceStderr().count(refused)), 2);
    // A place that frees up can be taken again.
    ASSERT_TRUE(held.back()->stopAndWaitClosed(ChannelEndMs));
    held.pop_back();
    ScreenClient again(*fViewer, another);
    EXPECT_TRUE(waitFor([&] { return again.open(ScreenSettings{}.toXml()); }, ReopenMs));
}

TEST_F(ScreenChannel, PausedViewerKeepsItsWorkerInputChannel)
{
    startScreenService();
    auto screen = openScreen(ScreenSettings{});
    ASSERT_TRUE(screen);
    ASSERT_TRUE(waitForEvents(QStringLiteral("kind4"), 1, FrameWaitMs));
    const size_t before = events(QStringLiteral("keepalive")).size();
    // Neither reads nor writes for 10 s.
    QThread::msleep(10000);
    EXPECT_EQ(events(QStringLiteral("kind4")).size(), 1u);
    EXPECT_GE(events(QStringLiteral("keepalive")).size() - before, 7u);
    ASSERT_TRUE(screen->sendInput(screen::inputRecord(1, 0, 5, 5, 0)));
    EXPECT_TRUE(waitForEvents(QStringLiteral("input1"), 1, FrameWaitMs));
}
