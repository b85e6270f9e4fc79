// Local IPC: per-user endpoints, the peer-credential check, the manager's
// handshake and message loop, and two processes exchanging messages. This
// executable doubles as the peer process ("--ipc-peer <endpoint>").

#include "common/framed_block.h"
#include "common/ipc_manager.h"
#include "common/ipc_server.h"
#include "common/local_endpoint.h"
#include "common/msg_transport_thread.h"
#include "common/my_message.h"
#include "pump.h"
#include "raw_peer.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kolvo::test;

namespace {

constexpr int CodeHello = 1;
constexpr int CodePing = 5;
constexpr int CodeEcho = 6;
constexpr int CodeQuit = 10;

QString uniqueName()
{
    return QStringLiteral("kolvo_ipc_t%1").arg(QRandomGenerator::global()->generate());
}

// Opens a plain AF_UNIX stream socket to path, with none of the IPC classes involved, and returns
// its descriptor, or -1 after closing it when connect fails. snprintf cuts a path longer than
// sun_path short instead of overflowing it.
int rawLocalConnect(const QString &path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray p = path.toLocal8Bit();
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.constData());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Pumps events until the raw local connection is closed by the other end.
bool closedByPeer(int fd, int ms)
{
    // The poll has a zero timeout, so each check returns at once and the pump keeps running. A
    // recv of 0 means the other end shut down in order. A byte of data is consumed and counts as
    // not closed yet, so pending data drains one byte per check until end of stream.
    return pumpUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
            char c;
            return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        },
        ms);
}

// Accepting side of the standard exchange, as the roles wire it.
struct ServingManager
{
    // Each accepted descriptor is wrapped in a channel with an empty host, and the channel is
    // started only if the manager takes it. A refused channel is not started. Direct connections
    // run the handlers in whichever thread emits the signal. Members are destroyed in reverse
    // order, so the manager goes before the server.
    ServingManager()
    {
        QObject::connect(&server, &TIpcServer::processNewConnection, &server,
                         [this](quintptr d) {
                             auto *ch = new TIpcChannel(d, QString());
                             if (manager.attachChannel(ch))
                                 ch->start();
                         },
                         Qt::DirectConnection);
        QObject::connect(&manager, &TIpcManager::process, &manager, &TIpcManager::defProcessXmlMsgServer,
                         Qt::DirectConnection);
    }
    TIpcServer server;
    TIpcManager manager;
};

// Body of the child process. A Ping gets an Echo carrying "echo:" plus its text and this pid; a
// Quit ends the channel. Hello is queued before the channel is attached or started. Exit codes: 3
// if the manager refuses the channel, 2 from the 20 s timer, otherwise exec's result. The
// channel's finished connection is queued, because finished is emitted from the channel's own
// thread.
int runPeer(const QString &endpoint)
{
    TIpcManager manager;
    QObject::connect(&manager, &TIpcManager::process, &manager, &TIpcManager::defProcessXmlMsgClient,
                     Qt::DirectConnection);
    QObject::connect(
        &manager, &TIpcManager::processXmlMsg, &manager,
        [](TIpcChannel &ch, int code, QByteArray &data) {
            TMyMessage m;
            m.unSerialize(data);
            if (code == CodePing) {
                TMyMessage reply;
                reply.code = CodeEcho;
                reply.string_param = QStringLiteral("echo:") + m.string_param;
                reply.int_param = getpid();
                ch.sendMsg(&reply);
            } else if (code == CodeQuit) {
                ch.myTerminate();
            }
        },
        Qt::DirectConnection);
    auto *ch = new TIpcChannel(0, endpoint);
    TMyMessage hello;
    hello.code = CodeHello;
    hello.string_param = QStringLiteral("hello");
    hello.int_param = getpid();
    ch->sendMsg(&hello);
    if (!manager.attachChannel(ch))
        return 3;
    QObject::connect(ch, &QThread::finished, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(2); });
    ch->start();
    return QCoreApplication::exec();
}

} // namespace

// Expected exchange: the child sends Hello, and the handler records its pid and answers Ping. The
// child answers Echo, and the handler records it and broadcasts Quit. The child then ends its
// channel, its thread finishes, and the event loop quits with exit code 0. The handler may run on
// a thread other than the test body, so its results are kept under lock.
TEST(LocalIpc, TwoProcessesExchangeMessages)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = uniqueName();
    ServingManager s;
    ASSERT_TRUE(s.server.listenEndpoint(name));

    QMutex lock;
    qint64 helloPid = 0;
    QString echo;
    qint64 echoPid = 0;
    QObject::connect(
        &s.manager, &TIpcManager::processXmlMsg, &s.manager,
        [&](TIpcChannel &ch, int code, QByteArray &data) {
            TMyMessage m;
            EXPECT_TRUE(m.unSerialize(data));
            EXPECT_EQ(m.code, code);
            QMutexLocker l(&lock);
            if (code == CodeHello) {
                helloPid = m.int_param;
                TMyMessage ping;
                ping.code = CodePing;
                ping.string_param = QStringLiteral("ping");
                ch.sendMsg(&ping);
            } else if (code == CodeEcho) {
                echo = m.string_param;
                echoPid = m.int_param;
                TMyMessage quit;
                quit.code = CodeQuit;
                s.manager.sendMsg(&quit); // broadcast
            }
        },
        Qt::DirectConnection);

    QProcess child;
    child.setProcessEnvironment(env.environment());
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--ipc-peer"), name});
    ASSERT_TRUE(child.waitForStarted(5000));
    const qint64 childPid = child.processId();
    // Waits up to 30 s. On time-out the child is killed, so the QProcess destructor does not meet
    // a live process.
    const bool ended = pumpUntil([&] { return child.state() == QProcess::NotRunning; }, 30000);
    if (!ended) {
        child.kill();
        child.waitForFinished(3000);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    // The lock is released before pumping, since the handler may still run and take it.
    QMutexLocker l(&lock);
    EXPECT_EQ(helloPid, childPid);
    EXPECT_EQ(echo, QStringLiteral("echo:ping"));
    EXPECT_EQ(echoPid, childPid);
    l.unlock();
    // The serving channel notices the end (at the latest through the
    // stream's watchdog) and leaves the list.
    EXPECT_TRUE(pumpUntil([&] { return s.manager.getActiveChannelCount() == 0; },
                          TMsgTransportThread::FrameWatchdogMs + 10000));
}

// With the peer uid overridden to another user, the server drops the connection before
// processNewConnection fires, so reached stays 0. With the override cleared, the real credential
// check passes and the handler runs once, closing the descriptor itself. Either way the raw client
// sees end of stream.
TEST(LocalIpc, PeerOfAnotherUserIsClosedAtOnce)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = uniqueName();
    TIpcServer server;
    ASSERT_TRUE(server.listenEndpoint(name));
    std::atomic<int> reached{0};
    QObject::connect(
        &server, &TIpcServer::processNewConnection, &server,
        [&](quintptr d) {
            ++reached;
            ::close(int(d));
        },
        Qt::DirectConnection);
    // Clears the override even when an ASSERT returns early from the loop.
    auto restore = qScopeGuard([] { TLocalEndpoint::setPeerUidOverrideForTests(std::nullopt); });

    struct Case
    {
        std::optional<uid_t> peerUid;
        int reachedAfter;
    };
    // getuid() + 1 only needs to differ from this process's uid. In the second case the real check
    // runs and passes.
    const Case cases[] = {{getuid() + 1, 0}, {std::nullopt, 1}};
    for (const Case &c : cases) {
        TLocalEndpoint::setPeerUidOverrideForTests(c.peerUid);
        const int fd = rawLocalConnect(TLocalEndpoint::path(name));
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedByPeer(fd, 5000));
        EXPECT_EQ(reached, c.reachedAfter);
        ::close(fd);
    }
}

// The endpoint folder is the runtime folder plus "/kolvo-host", with mode exactly 0700. The socket
// file in it has no group or other permission bits.
TEST(LocalIpc, EndpointsLiveInAUserOnlyFolder)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = uniqueName();
    TIpcServer server;
    ASSERT_TRUE(server.listenEndpoint(name));
    const QString dir = env.runtimeDir() + QStringLiteral("/kolvo-host");
    EXPECT_EQ(TLocalEndpoint::directory(), dir);
    EXPECT_EQ(TLocalEndpoint::path(name), dir + QLatin1Char('/') + name);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(TLocalEndpoint::path(name)).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Without a runtime folder every role falls back to the same temp folder.
    qunsetenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR unset, the folder becomes the temp folder plus "/kolvo-host-" and the
    // uid. For uid 1000 that is "<temp>/kolvo-host-1000".
    EXPECT_EQ(TLocalEndpoint::directory(),
              env.tempDir() + QStringLiteral("/kolvo-host-") + QString::number(getuid()));
}

// Each case prepares the endpoint folder before listening. An own folder with mode 0755 is
// tightened to 0700, listening succeeds, and nothing goes to stderr. A folder owned by another
// user, or a symbolic link, is refused, and stderr must name the endpoint.
TEST(LocalIpc, UnsafeFolderIsRefusedAndSaidOnStderr)
{
    struct Case
    {
        const char *name;
        std::function<void(const QByteArray &)> prepare;
        bool listens;
        mode_t modeAfter;
    };
    const Case cases[] = {
        {"own folder too open", [](const QByteArray &d) { ::mkdir(d.constData(), 0755); }, true, 0700},
        {"folder of another user",
         [](const QByteArray &d) {
             ::mkdir(d.constData(), 0700);
             // Without root the chown fails, and perror writes to the real stderr; redirection
             // starts only after prepare.
             if (::chown(d.constData(), getuid() + 1, getgid()) != 0)
                 std::perror("chown");
         },
         false, 0},
        {"symbolic link", [](const QByteArray &d) { ::symlink("/tmp", d.constData()); }, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedEnv env;
        env.applyToThisProcess();
        const QByteArray dir = QFile::encodeName(TLocalEndpoint::directory());
        c.prepare(dir);
        // The other-user case can only be set up as root, so for other users it is skipped after
        // prepare has run.
        if (!c.listens && getuid() != 0 && std::string(c.name) == "folder of another user")
            continue; // chown needs root
        // stderr goes to a file while the listener reports.
        const QByteArray errPath = QFile::encodeName(env.root() + QStringLiteral("/stderr.txt"));
        // The first flush keeps earlier buffered output out of the file. The second pushes what
        // the listener wrote into the file before fd 2 is restored from the saved copy.
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int file = ::open(errPath.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ::dup2(file, 2);
        TIpcServer server;
        const bool listened = server.listenEndpoint(QStringLiteral("kolvo_ipc_x"));
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(file);
        QFile f(QString::fromLocal8Bit(errPath));
        f.open(QIODevice::ReadOnly);
        const QByteArray said = f.readAll();
        EXPECT_EQ(listened, c.listens);
        if (c.listens) {
            struct stat st {};
            // lstat inspects the folder entry itself, not a link target.
            ASSERT_EQ(::lstat(dir.constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.modeAfter);
            EXPECT_TRUE(said.isEmpty());
        } else {
            EXPECT_TRUE(said.contains("kolvo_ipc_x")) << said.constData();
        }
    }
}

// addChannel and removeChannel reject null, and addChannel rejects a channel already in the list.
// Removing a channel that was never added returns false. With the list empty,
// closeAllChannelsAndWait returns in under 50 ms.
TEST(IpcManager, ListKeepsOneEntryPerChannel)
{
    TIpcManager manager;
    auto *a = new TIpcChannel(0, QStringLiteral("x"));
    auto *b = new TIpcChannel(0, QStringLiteral("y"));
    EXPECT_FALSE(manager.addChannel(nullptr));
    EXPECT_FALSE(manager.removeChannel(nullptr));
    EXPECT_TRUE(manager.addChannel(a));
    EXPECT_FALSE(manager.addChannel(a));
    EXPECT_EQ(manager.getActiveChannelCount(), 1);
    EXPECT_FALSE(manager.removeChannel(b));
    EXPECT_TRUE(manager.removeChannel(a));
    EXPECT_EQ(manager.getActiveChannelCount(), 0);
    TMyMessage m;
    manager.sendMsg(&m); // nothing to send to
    QElapsedTimer t;
    t.start();
    manager.closeAllChannelsAndWait();
    EXPECT_LT(t.elapsed(), 50);
    // A closing manager refuses new channels; attaching one deletes it unstarted.
    EXPECT_FALSE(manager.addChannel(b));
    QPointer<TIpcChannel> watched(b);
    // Once the manager is closing, attachChannel deletes the channel it refuses, and the QPointer
    // turns null. b was never in the list, so this deletion is its only one. a was removed
    // earlier, so the test still owns it and deletes it.
    EXPECT_FALSE(manager.attachChannel(b));
    EXPECT_TRUE(watched.isNull());
    delete a;
}

// Nobody listens on the name, so the connect fails within LocalConnectTimeoutMs. The 1500 ms slack
// covers thread start and the pump's granularity. The process signal is never emitted. The channel
// leaves the list and is then deleted, which turns the QPointer null.
TEST(IpcManager, ChannelToANameWithoutListenerOnlyDisconnects)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    TIpcManager manager;
    std::atomic<int> processed{0};
    QObject::connect(&manager, &TIpcManager::process, &manager, [&](TIpcChannel &) { ++processed; },
                     Qt::DirectConnection);
    auto *ch = new TIpcChannel(0, uniqueName());
    ASSERT_TRUE(manager.attachChannel(ch));
    QPointer<TIpcChannel> watched(ch);
    QElapsedTimer t;
    t.start();
    ch->start();
    EXPECT_TRUE(pumpUntil([&] { return manager.getActiveChannelCount() == 0; }, 8000));
    EXPECT_LT(t.elapsed(), TIpcSocket::LocalConnectTimeoutMs + 1500);
    EXPECT_EQ(processed, 0);
    EXPECT_TRUE(pumpUntil([&] { return watched.isNull(); }, 5000));
}

// The raw client offers handshake value 2 as a big-endian 32-bit word. The accepting side must
// still write back 1, close the stream, drop the channel, and deliver no message.
TEST(IpcManager, HandshakeOtherThanOneEndsWithoutMessages)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = uniqueName();
    ServingManager s;
    ASSERT_TRUE(s.server.listenEndpoint(name));
    std::atomic<int> messages{0};
    QObject::connect(&s.manager, &TIpcManager::processXmlMsg, &s.manager,
                     [&](TIpcChannel &, int, QByteArray &) { ++messages; }, Qt::DirectConnection);
    const int fd = rawLocalConnect(TLocalEndpoint::path(name));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, be32(2)));
    // The accepting side answers 1 in any case, then closes.
    QByteArray answer;
    EXPECT_TRUE(pumpUntil(
        [&] {
            // A read may return fewer bytes than asked, so the answer is built up until exactly 4
            // bytes are in, waiting 5 ms per call.
            answer += recvExact(fd, 4 - answer.size(), 5);
            return answer.size() == 4;
        },
        5000));
    EXPECT_EQ(answer, be32(1));
    EXPECT_TRUE(closedByPeer(fd, 5000));
    EXPECT_TRUE(pumpUntil([&] { return s.manager.getActiveChannelCount() == 0; }, 5000));
    EXPECT_EQ(messages, 0);
    ::close(fd);
}

// A client manager connects through a real channel, and code 77 proves the exchange is live. Then
// the server closes all its channels while both ends are still connected.
TEST(IpcManager, CloseAllWaitsForLiveExchanges)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = uniqueName();
    ServingManager s;
    ASSERT_TRUE(s.server.listenEndpoint(name));
    TIpcManager client;
    QObject::connect(&client, &TIpcManager::process, &client, &TIpcManager::defProcessXmlMsgClient,
                     Qt::DirectConnection);
    std::atomic<int> got{0};
    QObject::connect(&s.manager, &TIpcManager::processXmlMsg, &s.manager,
                     [&](TIpcChannel &, int code, QByteArray &) { got = code; }, Qt::DirectConnection);
    auto *ch = new TIpcChannel(0, name);
    ASSERT_TRUE(client.attachChannel(ch));
    ch->start();
    TMyMessage m;
    m.code = 77;
    // Waits for the accepting side to list the channel, so the message is not sent before the
    // handshake is done.
    ASSERT_TRUE(pumpUntil([&] { return s.manager.getActiveChannelCount() == 1; }, 5000));
    client.sendMsg(&m);
    ASSERT_TRUE(pumpUntil([&] { return got == 77; }, 5000));

    std::atomic<bool> closed{false};
    // closeAllChannelsAndWait runs on its own thread, so the main thread keeps pumping events
    // while it waits.
    std::thread closer([&] {
        s.manager.closeAllChannelsAndWait();
        closed = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return closed.load(); }, 10000));
    closer.join();
    EXPECT_EQ(s.manager.getActiveChannelCount(), 0);
    // The client's channel is closed last, after the serving end has gone.
    client.closeAllChannelsAndWait();
    EXPECT_EQ(client.getActiveChannelCount(), 0);
}

namespace {

// Text that the stream's compression cannot shrink much: base64 of random bytes.
QString incompressibleText(int randomBytes)
{
    // Base64 turns 3 random bytes into 4 characters, so 48 KiB of noise gives 64 KiB of text.
    QByteArray noise(randomBytes, Qt::Uninitialized);
    for (char &c : noise)
        c = char(QRandomGenerator::global()->generate());
    return QString::fromLatin1(noise.toBase64());
}

// Every request the manager gets is answered with replyText, counted.
void answerEveryRequest(TIpcManager &manager, const QString &replyText, std::atomic<int> &answered)
{
    // replyText is captured by value, so the lambda keeps its own copy after this function
    // returns. answered is captured by reference and must outlive the connection.
    QObject::connect(&manager, &TIpcManager::processXmlMsg, &manager,
                     [&answered, replyText](TIpcChannel &ch, int, QByteArray &) {
                         TMyMessage reply;
                         reply.code = CodeEcho;
                         reply.string_param = replyText;
                         ch.sendMsg(&reply);
                         ++answered;
                     },
                     Qt::DirectConnection);
}

} // namespace

// A peer that sends requests and never reads the answers is ended once what
// waits unsent passes its bound; until then every request was answered.
TEST(IpcManager, PeerThatNeverReadsItsRepliesIsEnded)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = uniqueName();
    ServingManager s;
    ASSERT_TRUE(s.server.listenEndpoint(name));
    // Replies that do not shrink in the stream's compression.
    constexpr int ReplyRandomBytes = 48 * 1024;
    std::atomic<int> answered{0};
    answerEveryRequest(s.manager, incompressibleText(ReplyRandomBytes), answered);
    const int fd = rawLocalConnect(TLocalEndpoint::path(name));
    ASSERT_GE(fd, 0);
    // 1 is the handshake value the accepting side accepts; the raw socket then never reads.
    ASSERT_TRUE(sendAll(fd, be32(1)));
    ASSERT_TRUE(pumpUntil([&] { return s.manager.getActiveChannelCount() == 1; }, 5000));
    // Four times the bound's worth, counted in 48 KiB units of noise, with each reply at least 64
    // KiB of text. The replies are far more than the bound allows, so the channel must end partway
    // through.
    const int requests = int(4 * TIpcChannel::MaxUnsentBytes / ReplyRandomBytes);
    // All Ping records go in a single compressed block, framed by its size as a big-endian 64-bit
    // word, so the whole backlog arrives in one frame.
    const QByteArray block = kolvo::framed::compressBlock(
        kolvo::framed::recordBytes(CodePing, QByteArray()).repeated(requests), false);
    ASSERT_TRUE(sendAll(fd, be64(block.size()) + block));
    // Nothing is read until the service has had its time with them.
    ASSERT_TRUE(pumpUntil([&] { return s.manager.getActiveChannelCount() == 0; }, 10000));
    // Some replies were made before the bound was passed, but fewer than the number of requests.
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, requests);
    // Whatever was written before the end can still be read, then the close.
    EXPECT_TRUE(pumpUntil(
        [&] {
            char buf[65536];
            // Drains up to 64 KiB per check. -1 (nothing ready yet) and positive counts keep the
            // pump going, and only end of stream stops it.
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            return r == 0;
        },
        10000));
    ::close(fd);
}

// The bound on what waits unsent is for a backlog: one reply larger than the
// bound, with nothing queued before it, reaches its client, and the channel
// serves on.
TEST(IpcManager, OneReplyPastTheBoundReachesItsClient)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = uniqueName();
    ServingManager s;
    ASSERT_TRUE(s.server.listenEndpoint(name));
    // The noise is 3/4 of the bound plus 64 KiB, so its base64 is about 4/3 of that: the bound
    // plus roughly 87,000 characters. The ASSERT confirms the text is larger than the bound.
    const QString large = incompressibleText(int(TIpcChannel::MaxUnsentBytes * 3 / 4) + 64 * 1024);
    ASSERT_GT(large.size(), TIpcChannel::MaxUnsentBytes);
    QObject::connect(&s.manager, &TIpcManager::processXmlMsg, &s.manager,
                     [&](TIpcChannel &ch, int code, QByteArray &) {
                         TMyMessage reply;
                         reply.code = CodeEcho;
                         // Only a Ping gets the large text; any other code gets "small", which is
                         // used to check that the channel still serves.
                         reply.string_param = code == CodePing ? large : QStringLiteral("small");
                         ch.sendMsg(&reply);
                     },
                     Qt::DirectConnection);

    TIpcManager client;
    QObject::connect(&client, &TIpcManager::process, &client, &TIpcManager::defProcessXmlMsgClient,
                     Qt::DirectConnection);
    QMutex lock;
    QStringList replies;
    QObject::connect(&client, &TIpcManager::processXmlMsg, &client,
                     [&](TIpcChannel &, int, QByteArray &data) {
                         TMyMessage m;
                         m.unSerialize(data);
                         QMutexLocker l(&lock);
                         replies.append(m.string_param);
                     },
                     Qt::DirectConnection);
    auto *ch = new TIpcChannel(0, name);
    ASSERT_TRUE(client.attachChannel(ch));
    ch->start();
    ASSERT_TRUE(pumpUntil([&] { return s.manager.getActiveChannelCount() == 1; }, 5000));
    auto replyCount = [&] {
        QMutexLocker l(&lock);
        return replies.size();
    };
    TMyMessage ping;
    ping.code = CodePing;
    client.sendMsg(&ping);
    // The wait is long because the large reply has to be serialized and compressed, then sent and
    // read back.
    ASSERT_TRUE(pumpUntil([&] { return replyCount() == 1; }, 20000));
    {
        QMutexLocker l(&lock);
        EXPECT_TRUE(replies.first() == large);
    }
    TMyMessage hello;
    hello.code = CodeHello;
    client.sendMsg(&hello);
    ASSERT_TRUE(pumpUntil([&] { return replyCount() == 2; }, 10000));
    {
        QMutexLocker l(&lock);
        EXPECT_EQ(replies.last(), QStringLiteral("small"));
    }
    // The large reply did not end the serving channel; it is still the only one listed.
    EXPECT_EQ(s.manager.getActiveChannelCount(), 1);
    client.closeAllChannelsAndWait();
}

// A peer that asks now and then, never reads, and so lets its replies pile
// up is ended once more than the bound waits for it, however few replies
// each pass of the exchange makes: the replies made for it stop there.
TEST(IpcManager, PeerThatNeverReadsRequestsSpreadOverTimeIsEnded)
{
    IsolatedEnv env;
    env.applyToThisProcess();
    const QString name = uniqueName();
    ServingManager s;
    ASSERT_TRUE(s.server.listenEndpoint(name));
    // One Ping per frame with 20 ms of pumping between them, so each pass of the exchange sees
    // only a few requests.
    constexpr int ReplyRandomBytes = 48 * 1024;
    constexpr int RequestGapMs = 20;
    std::atomic<int> answered{0};
    answerEveryRequest(s.manager, incompressibleText(ReplyRandomBytes), answered);
    const int fd = rawLocalConnect(TLocalEndpoint::path(name));
    ASSERT_GE(fd, 0);
    // Closes the raw descriptor however the test leaves.
    auto closeAtEnd = qScopeGuard([fd] { ::close(fd); });
    ASSERT_TRUE(sendAll(fd, be32(1)));
    ASSERT_TRUE(pumpUntil([&] { return s.manager.getActiveChannelCount() == 1; }, 5000));
    const QByteArray block = kolvo::framed::compressBlock(kolvo::framed::recordBytes(CodePing, QByteArray()), false);
    const QByteArray frame = be64(block.size()) + block;
    // Requests for three times the bound's worth of replies, one at a time.
    const int requests = int(3 * TIpcChannel::MaxUnsentBytes / ReplyRandomBytes);
    int sent = 0;
    // Sending stops early once the channel leaves the list, or once a write fails because the
    // server closed.
    while (sent < requests && s.manager.getActiveChannelCount() == 1) {
        if (!sendAll(fd, frame))
            break;
        ++sent;
        pumpUntil([] { return false; }, RequestGapMs);
    }
    ASSERT_TRUE(pumpUntil([&] { return s.manager.getActiveChannelCount() == 0; }, 5000))
        << sent << " requests, " << answered << " answered";
    // Ended near the bound (what the socket itself holds comes on top),
    // well before every request had its reply.
    EXPECT_GT(answered, int(TIpcChannel::MaxUnsentBytes / (2 * ReplyRandomBytes)));
    EXPECT_LT(answered, int(2 * TIpcChannel::MaxUnsentBytes / ReplyRandomBytes)) << sent << " requests";
}

namespace {

// A TIpcSocket connected to a raw local listener at an endpoint of this user.
class RawLocalPeer : public ::testing::Test
{
protected:
    // Binds a raw listener directly at the endpoint path with no TIpcServer, so there is no
    // credential check and no handshake. TIpcSocket only gets the name. After waitConnected,
    // accept4 takes the connection that is already pending in the backlog.
    void SetUp() override
    {
        fEnv.applyToThisProcess();
        ASSERT_TRUE(TLocalEndpoint::ensureDirectory());
        const QString name = uniqueName();
        fListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", TLocalEndpoint::path(name).toLocal8Bit().constData());
        ASSERT_EQ(::bind(fListen, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fListen, 4), 0);
        fSocket = std::make_unique<TIpcSocket>();
        fSocket->fHost = name;
        fSocket->start();
        ASSERT_TRUE(fSocket->waitConnected(5000));
        fPeer = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fPeer, 0);
    }
    // The socket is destroyed first, while the peer descriptor is still open to receive its final
    // writes.
    void TearDown() override
    {
        fSocket.reset();
        closeFd(fPeer);
        closeFd(fListen);
    }

    IsolatedEnv fEnv;
    int fListen = -1;
    int fPeer = -1;
    std::unique_ptr<TIpcSocket> fSocket;
};

} // namespace

// 3 MiB plus a big-endian int32 9 are queued, and then the socket is destroyed at once. Every byte
// and the trailing 9 must still arrive, in order, before the close. The reader runs on its own
// thread, so reading goes on while reset runs.
TEST_F(RawLocalPeer, QueuedWritesSurviveAnImmediateStop)
{
    const QByteArray big(3 * 1024 * 1024, 'w');
    ASSERT_TRUE(fSocket->writeData(big));
    ASSERT_TRUE(fSocket->writeInt32(9, true));
    QByteArray got;
    std::thread reader([&] { got = recvUntilClosed(fPeer, 10000); });
    fSocket.reset();
    reader.join();
    ASSERT_EQ(got.size(), big.size() + 4);
    EXPECT_EQ(got.right(4), be32(9));
}

TEST_F(RawLocalPeer, StalledReadEndsAfterTheLocalTimeout)
{
    EXPECT_EQ(fSocket->fReadTimeout, TIpcSocket::LocalReadTimeoutMs);
    // Only 2 of the 4 bytes of an int32 are sent, so the read stalls until the time-out.
    ASSERT_TRUE(sendAll(fPeer, QByteArray::fromHex("0000")));
    QElapsedTimer t;
    t.start();
    int v = 0;
    EXPECT_FALSE(fSocket->readInt32(v, true));
    EXPECT_GE(t.elapsed(), TIpcSocket::LocalReadTimeoutMs);
    // The local time-out ended it, not the default one.
    EXPECT_LT(t.elapsed(), TMySocketBase::DefaultReadTimeoutMs);
    QByteArray out;
    // A further read after the timed-out one also fails.
    EXPECT_FALSE(fSocket->readData(1, out));
}

int main(int argc, char **argv)
{
    // QCoreApplication exists before the branch, because runPeer uses qApp and exec. The peer
    // switch is checked before Google Test parses the arguments.
    QCoreApplication app(argc, argv);
    if (argc >= 3 && std::string(argv[1]) == "--ipc-peer")
        return runPeer(QString::fromLocal8Bit(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_ADDRESS__)
// As in the shared test main: Qt's process-lifetime allocations are no leaks.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif
