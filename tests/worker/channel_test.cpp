// The worker's channels served in this process on the fake display, spoken
// to by the test's own peer over local sockets: kinds 3, 4 and 5, the
// control session they share, take-overs and a quit with channels running.

#include "capture_support.h"
#include "worker_peer.h"

#include "common/ipc_socket.h"
#include "screen/host_work_module.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace kolvo::test;

namespace {

// How long a test waits for the worker to end a channel on its own: far
// beyond the few seconds it takes, since a loaded machine stretches them.
constexpr int kEndWaitMs = 30000;

// Each test gets an isolated environment, a fake display and a worker module serving IPC id 42 in
// this process, with the module's exit code caught by the handler rather than lost.
class WorkerChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        env.applyToThisProcess();
        TVersion::current();
        module = std::make_unique<THostWorkModule>();
        module->fIpcId = QStringLiteral("42");
        // The handler stores whatever code the module reports, so a test can check afterwards that
        // a peer's departure gave 0 and a lost display gave ExitDisplayFailed.
        module->fExitHandler = [this](int code) { exitCode = code; };
        ASSERT_TRUE(module->initIPC(module->fIpcId));
        path = WorkerPeer::endpointPath(env.runtimeDir(), module->fIpcId);
    }

    // Resetting here ends the module before the members are destroyed: exitCode is declared after
    // module and would otherwise go first, while the module's exit handler still refers to it.
    void TearDown() override { module.reset(); }

    // Runs the peer's part on a thread of its own while this thread serves
    // the module's new connections.
    void serve(const std::function<void()> &peer)
    {
        // Atomic because the peer thread sets it while this thread polls it between event slices.
        std::atomic<bool> done{false};
        // An ASSERT failing inside the peer returns only from the lambda, so done is still set and
        // the loop below still ends.
        std::thread t([&] {
            peer();
            done = true;
        });
        // The module's sockets are served through this thread's events, so they are pumped in 20
        // ms slices until the peer's part is over; without this the peer's reads would find
        // nothing.
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        t.join();
    }

    // Frames of the screen channel until the decoded screen equals the
    // fake screen.
    void expectScreen(WorkerPeer &peer, FrameDecoder &decoder, double minPsnr = PsnrIdentical)
    {
        // The whole search is bounded by kWaitMs, but each read may itself wait up to kWaitMs, so
        // a slow last frame can stretch it to about twice that.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kWaitMs) {
            WorkerPeer::Packet p;
            // Only packets of code 1 carry frames; readUntil skips anything else on the way.
            ASSERT_TRUE(peer.readUntil(1, p, kWaitMs));
            ASSERT_TRUE(decoder.decodeFrameBuffer(p.body));
            // A frame may update only part of the picture, so decoding goes on until the
            // accumulated screen reaches minPsnr against the fake display; the default asks for an
            // identical picture.
            if (kolvo::viewer::psnrRgb(decoder.screen(), display.picture()) >= minPsnr)
                return;
        }
        FAIL() << "the screen never arrived";
    }

    IsolatedEnv env;
    FakeDisplay display;
    std::unique_ptr<THostWorkModule> module;
    QString path;
    std::atomic<int> exitCode{0};
};

// The peer's settings record for the given codec number; 0 in most tests, 1 in the quit test.
QByteArray settings(quint32 codec)
{
    return WorkerPeer::settingsRecord(codec);
}

} // namespace

// The kind-5 reply is read by a static call that makes its own connection, and must be an XML
// record rooted at rsp_config_msg.
TEST_F(WorkerChannelTest, TerminalSessionInfoGivesTheDisplaySizeAndZeroElsewhere)
{
    QByteArray record;
    serve([&] { ASSERT_TRUE(WorkerPeer::termSessionInfo(path, record)); });
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(record));
    const QDomElement root = doc.documentElement();
    EXPECT_EQ(root.tagName(), QStringLiteral("rsp_config_msg"));
    QStringList names;
    // Width and height come from the 320 x 240 fake display, use_caching and need_cursor_image
    // must be "false", and every other child element "0".
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        names << e.tagName();
        const QString expected = e.tagName() == QLatin1String("screen_width")    ? QStringLiteral("320")
                                 : e.tagName() == QLatin1String("screen_height") ? QStringLiteral("240")
                                 : (e.tagName() == QLatin1String("use_caching")
                                    || e.tagName() == QLatin1String("need_cursor_image"))
                                     ? QStringLiteral("false")
                                     : QStringLiteral("0");
        EXPECT_EQ(e.text(), expected) << e.tagName().toStdString();
    }
    // The count catches a missing or extra element that the per-element check alone would accept.
    EXPECT_EQ(names.size(), 12);
}

// Session 11: once the decoded screen matches, the channel has nothing more to send and each
// following packet is an idle word of code 0.
TEST_F(WorkerChannelTest, ScreenChannelSendsTheScreenThenIdleWords)
{
    display.paintBlocks();
    serve([&] {
        WorkerPeer screen(path);
        ASSERT_TRUE(screen.connectToWorker());
        ASSERT_TRUE(screen.openScreen(11, settings(0), WorkerPeer::viewerVersion(), true, false));
        FrameDecoder decoder;
        expectScreen(screen, decoder);
        for (int i = 0; i < 2; ++i) {
            WorkerPeer::Packet p;
            ASSERT_TRUE(screen.readScreenPacket(p));
            EXPECT_EQ(p.code, 0);
        }
    });
    // The channel sees the service go at its next idle word.
    EXPECT_TRUE(waitFor([&] { return module->fControlSessionManager.count() == 0; }, kWaitMs));
    // A peer that simply leaves is not a failure: the exit code stays 0.
    EXPECT_EQ(exitCode, 0);
}

// An input channel for session 12 arrives first; the one-second pause is well inside the input
// channel's wait, so it is still waiting when the screen channel for the same id opens.
TEST_F(WorkerChannelTest, InputOpenedBeforeItsScreenChannel)
{
    serve([&] {
        WorkerPeer input(path), screen(path);
        ASSERT_TRUE(input.connectToWorker());
        ASSERT_TRUE(input.openInput(12));
        QThread::msleep(1000);
        ASSERT_TRUE(screen.connectToWorker());
        ASSERT_TRUE(screen.openScreen(12, settings(0), WorkerPeer::viewerVersion(), true, false));
        EXPECT_TRUE(input.keepAlive());
        qint32 echo = 0;
        // One kind-1 packet holding one 20-byte input record; the echoed word equals that byte
        // count.
        EXPECT_TRUE(input.sendInput(1, WorkerPeer::inputRecord(1, 0, 100, 100, 1), &echo));
        EXPECT_EQ(echo, 20);
        // Kind 3 carries an XML message; the keep-alive after it shows the channel was not ended
        // by it.
        EXPECT_TRUE(input.sendInput(3, QByteArray("<kolvo_message/>")));
        EXPECT_TRUE(input.keepAlive());
    });
}

// No screen channel ever opens for session 13, so the worker ends the input channel by itself
// after waiting.
TEST_F(WorkerChannelTest, InputWithoutScreenChannelEndsAfterItsWait)
{
    serve([&] {
        WorkerPeer input(path);
        ASSERT_TRUE(input.connectToWorker());
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(input.openInput(13));
        ASSERT_TRUE(input.waitClosed(kEndWaitMs));
        // Six looks half a second apart, then one more pause.
        EXPECT_GE(t.elapsed(), 2500);
    });
    // The waiting input channel left no control session behind.
    EXPECT_EQ(module->fControlSessionManager.count(), 0);
}

TEST_F(WorkerChannelTest, OpeningsOutOfBoundsLeaveNoSession)
{
    const QByteArray version = WorkerPeer::viewerVersion();
    // Each opening is kind 3 for session 14 with one length out of bounds: settings of 0, -1, or
    // 1048577 bytes (one past 1 MiB), or a valid settings record followed by a version length of
    // 0.
    const QList<QByteArray> openings = {
        WorkerPeer::int32BE(3) + WorkerPeer::int32BE(14) + WorkerPeer::int32BE(0),
        WorkerPeer::int32BE(3) + WorkerPeer::int32BE(14) + WorkerPeer::int32BE(-1),
        WorkerPeer::int32BE(3) + WorkerPeer::int32BE(14) + WorkerPeer::int32BE((1 << 20) + 1),
        WorkerPeer::int32BE(3) + WorkerPeer::int32BE(14) + WorkerPeer::int32BE(settings(0).size()) + settings(0)
            + WorkerPeer::int32BE(0),
    };
    serve([&] {
        // A fresh connection per opening, with the count checked after each close, so one refused
        // opening cannot hide behind another.
        for (const QByteArray &bytes : openings) {
            WorkerPeer peer(path);
            ASSERT_TRUE(peer.connectToWorker());
            ASSERT_TRUE(peer.writeBytes(bytes));
            EXPECT_TRUE(peer.waitClosed(kWaitMs));
            EXPECT_EQ(module->fControlSessionManager.count(), 0);
        }
    });
}

// Session 15 starts with codec 0; an input record then asks for another codec while frames are
// flowing.
TEST_F(WorkerChannelTest, CodecChangeIsAnnouncedBeforeTheNextFrame)
{
    display.paintBlocks();
    serve([&] {
        WorkerPeer screen(path), input(path);
        ASSERT_TRUE(screen.connectToWorker());
        ASSERT_TRUE(screen.openScreen(15, settings(0), WorkerPeer::viewerVersion(), true, true));
        FrameDecoder decoder;
        expectScreen(screen, decoder);
        ASSERT_TRUE(input.connectToWorker());
        ASSERT_TRUE(input.openInput(15));
        // A record of type 15 with flags 1 asks for codec 1, which the announcement below must
        // report as codec_type 1.
        ASSERT_TRUE(input.sendInput(1, WorkerPeer::inputRecord(15, 0, 0, 0, 1)));

        QByteArray announced;
        // The settings announcement must arrive before any frame in the new codec, so it is read
        // first.
        ASSERT_TRUE(screen.readSettingsAnnouncement(announced));
        EXPECT_TRUE(announced.contains("<codec_type>1</codec_type>")) << announced.toStdString();
        WorkerPeer::Packet p;
        ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));
        QList<FrameRecord> records;
        ASSERT_TRUE(decoder.decodeFrameBuffer(p.body, &records));
        // Exactly one record, VP8 and a key frame: the first frame after the change can be decoded
        // without any earlier VP8 state.
        ASSERT_EQ(records.size(), 1);
        EXPECT_TRUE(records[0].vp8);
        EXPECT_TRUE(records[0].keyFrame);
    });
}

// Both channels of session 16 are running before the fake screen is disconnected under them.
TEST_F(WorkerChannelTest, LostDisplayEndsBothChannelsAndTheRole)
{
    serve([&] {
        WorkerPeer screen(path), input(path);
        ASSERT_TRUE(screen.connectToWorker());
        ASSERT_TRUE(screen.openScreen(16, settings(0), WorkerPeer::viewerVersion(), true, false));
        WorkerPeer::Packet p;
        ASSERT_TRUE(screen.readUntil(1, p, kWaitMs));
        ASSERT_TRUE(input.connectToWorker());
        ASSERT_TRUE(input.openInput(16));
        ASSERT_TRUE(input.keepAlive());
        display.screen().disconnect();
        EXPECT_TRUE(screen.waitClosed(kWaitMs));
        // Passes if either of two keep-alives fails: the first may still be answered before the
        // worker notices, and the second is sent only when the first succeeded.
        EXPECT_FALSE(input.keepAlive() && input.keepAlive());
        EXPECT_TRUE(input.waitClosed(kWaitMs));
    });
    // Losing the display ends the module's role with its own exit code and drops the session.
    EXPECT_EQ(exitCode, THostWorkModule::ExitDisplayFailed);
    EXPECT_EQ(module->fControlSessionManager.count(), 0);
}

// Session 17 is opened twice; the second screen channel ends the first one and the input channel
// attached to it.
TEST_F(WorkerChannelTest, SecondScreenChannelTakesTheSessionOver)
{
    serve([&] {
        WorkerPeer first(path), second(path), input1(path), input2(path);
        ASSERT_TRUE(first.connectToWorker());
        ASSERT_TRUE(first.openScreen(17, settings(0), WorkerPeer::viewerVersion(), true, false));
        WorkerPeer::Packet p;
        ASSERT_TRUE(first.readUntil(1, p, kWaitMs));
        ASSERT_TRUE(input1.connectToWorker());
        ASSERT_TRUE(input1.openInput(17));
        ASSERT_TRUE(input1.keepAlive());

        ASSERT_TRUE(second.connectToWorker());
        ASSERT_TRUE(second.openScreen(17, settings(0), WorkerPeer::viewerVersion(), true, false));
        EXPECT_TRUE(first.waitClosed(kWaitMs));
        // Its answer is not checked: the worker may end the channel before or after this word
        // arrives.
        input1.keepAlive();
        EXPECT_TRUE(input1.waitClosed(kWaitMs));
        FrameDecoder decoder;
        expectScreen(second, decoder);
        // The take-over reuses the session: still exactly one in the table.
        EXPECT_EQ(module->fControlSessionManager.count(), 1);

        ASSERT_TRUE(input2.connectToWorker());
        ASSERT_TRUE(input2.openInput(17));
        EXPECT_TRUE(input2.keepAlive());
        // Closing the current screen channel ends the session, and the input channel that joined
        // it is ended after it.
        second.close();
        EXPECT_TRUE(waitFor([&] { return module->fControlSessionManager.count() == 0; }, kWaitMs));
        input2.keepAlive();
        EXPECT_TRUE(input2.waitClosed(kWaitMs));
    });
}

// Two input channels for session 18: the later one replaces the earlier, and the session itself
// stays.
TEST_F(WorkerChannelTest, SecondInputChannelTakesTheInputOver)
{
    serve([&] {
        WorkerPeer screen(path), input1(path), input2(path);
        ASSERT_TRUE(screen.connectToWorker());
        ASSERT_TRUE(screen.openScreen(18, settings(0), WorkerPeer::viewerVersion(), true, false));
        ASSERT_TRUE(input1.connectToWorker());
        ASSERT_TRUE(input1.openInput(18));
        ASSERT_TRUE(input1.keepAlive());
        ASSERT_TRUE(input2.connectToWorker());
        ASSERT_TRUE(input2.openInput(18));
        ASSERT_TRUE(input2.keepAlive());
        input1.keepAlive();
        EXPECT_TRUE(input1.waitClosed(kWaitMs));
        EXPECT_TRUE(input2.keepAlive());
        // The replaced input channel did not take the session down with it.
        EXPECT_EQ(module->fControlSessionManager.count(), 1);
    });
}

// A quit while both channels of session 19 stream, timed against the local read time-out.
TEST_F(WorkerChannelTest, QuitWithChannelsRunning)
{
    display.paintBlocks();
    std::atomic<bool> streaming{false};
    std::atomic<bool> closed{false};
    std::thread peer([&] {
        WorkerPeer screen(path), input(path);
        // Any failing step returns without setting streaming, so the main thread's
        // ASSERT_TRUE(streaming) fails after kWaitMs.
        if (!screen.connectToWorker() || !screen.openScreen(19, settings(1), WorkerPeer::viewerVersion(), true, true)
            || !input.connectToWorker() || !input.openInput(19))
            return;
        WorkerPeer::Packet p;
        if (!screen.readUntil(1, p, kWaitMs))
            return;
        streaming = true;
        // Keeps reading and sending until the worker goes.
        while (screen.readScreenPacket(p, 3000) && input.sendInput(1, WorkerPeer::inputRecord(1, 0, 10, 10, 1))) {
        }
        closed = screen.waitClosed(kWaitMs) && input.waitClosed(kWaitMs);
    });
    QElapsedTimer t;
    t.start();
    // Events are pumped by hand instead of through serve, since the quit must happen while the
    // peer is still running.
    while (!streaming && t.elapsed() < kWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(streaming);
    // Changes part of the fake screen while the channels stream.
    display.screen().fill(QRect(0, 0, 50, 50), 0xff00ff00);
    t.restart();
    // Destroying the module is the quit; it must end both channels, and only its duration is
    // measured.
    module.reset();
    const qint64 quitMs = t.elapsed();
    // Joined after the quit, since the peer's loop ends only once the worker's side is gone.
    peer.join();
    EXPECT_TRUE(closed);
    // A quit that waited for a channel's read to stall would take at least
    // the local read time-out (the peer never stalls: it would wait for
    // ever); one that ends its channels at once takes far less, however
    // loaded the machine.
    EXPECT_LT(quitMs, TIpcSocket::LocalReadTimeoutMs);
    // The quit closed every stream the fake screen had opened.
    EXPECT_EQ(display.screen().openStreams(), 0);
}
