// TLS on TTCPSocket and the turn-based TLS message transport, against real
// peers over loopback.

#include "common/my_openssl_rsa.h"
#include "common/openssl_msg_transport_thread.h"
#include "common/tcp_socket.h"
#include "loopback_server.h"
#include "raw_peer.h"
#include "test_cert.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace kolvo::test;

namespace {

std::unique_ptr<TTCPSocket> connectTo(quint16 port)
{
    auto s = std::make_unique<TTCPSocket>();
    s->fHost = QStringLiteral("127.0.0.1");
    s->fPort = port;
    s->start();
    if (!s->waitConnected(5000))
        return nullptr;
    return s;
}

// A ClientHello that arrives while the server still reads plain text would be
// taken as plain bytes, so the server holds reading and tells the client to go
// on, as the logon does with its last plain word.
void serverGo(TMySocketBase &s)
{
    s.setReadLimit(0);
    s.writeInt32(1, true);
}

bool clientAwaitGo(TMySocketBase &s)
{
    int go = 0;
    return s.readInt32(go, true) && go == 1;
}

void prepareServerTls(TMySocketBase &s)
{
    serverGo(s);
    static_cast<TTCPSocket &>(s).fTlsMode = TTCPSocket::TlsServer;
    s.setCertificate(testCert().certificatePem);
    s.setPrivateKey(testCert().privateKeyPem);
}

// The server side of the exchange in the tests below: a TLS message transport
// in the server role that answers every message with "re:" + message, until
// the peer closes.
void echoTransport(TMySocketBase &s, std::atomic<int> *errorOut = nullptr, bool sendGo = true)
{
    auto &tcp = static_cast<TTCPSocket &>(s);
    tcp.fTlsMode = TTCPSocket::TlsServer;
    QByteArray cert = testCert().certificatePem;
    QByteArray key = testCert().privateKeyPem;
    if (sendGo)
        serverGo(s);
    TOpenSSLMsgTransportThread t(tcp, true, cert, key);
    t.start();
    while (t.isRunning()) {
        QByteArray msg;
        while (t.readMsg(msg)) {
            QByteArray reply = "re:" + msg;
            t.sendMsg(reply);
        }
        QThread::msleep(5);
    }
    if (errorOut)
        *errorOut = t.fErrorCode.load();
}

} // namespace

TEST(TlsHandOver, ClientHelloInTheSegmentOfTheLastPlainWord)
{
    std::atomic<int> serverError{-1};
    std::atomic<int> serverWord{0};
    LoopbackServerThread server([&](TMySocketBase &s) {
        int w = 0;
        if (!s.readInt32(w, true))
            return;
        // Nothing past the next word may be taken off the connection before TLS.
        s.setReadLimit(4);
        s.writeInt32(0, true);
        s.flush();
        int last = 0;
        if (!s.readInt32(last, true))
            return;
        serverWord = last;
        echoTransport(s, &serverError, false);
    });
    // The proxy holds the client's last plain word until the ClientHello has
    // arrived behind it and passes both on in one write.
    CoalescingProxy proxy(server.port(), 4, 4);
    auto client = connectTo(proxy.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->writeInt32(777, true));
    int zero = -1;
    ASSERT_TRUE(client->readInt32(zero, true));
    EXPECT_EQ(zero, 0);
    ASSERT_TRUE(client->writeInt32(5, true));

    client->fTlsMode = TTCPSocket::TlsClient;
    QByteArray none;
    TOpenSSLMsgTransportThread t(*client, false, none, none);
    t.start();
    ASSERT_TRUE(waitFor([&] { return t.fStarted.load() || !t.isRunning(); }, 10000));
    ASSERT_TRUE(t.fStarted) << "error " << t.fErrorCode;
    EXPECT_TRUE(proxy.coalesced());
    EXPECT_EQ(serverWord, 5);
    EXPECT_EQ(t.fPeerVersion, 70511);

    QByteArray hello("hello");
    t.sendMsg(hello);
    QByteArray reply;
    ASSERT_TRUE(waitFor([&] { return t.readMsg(reply); }, 5000));
    EXPECT_EQ(reply, QByteArray("re:hello"));
    // The server drops the connection at the closing word, within the
    // client's close wait: the client's next read fails.
    t.fCloseRequested = true;
    ASSERT_TRUE(t.wait(10000));
    EXPECT_EQ(t.fErrorCode, TOpenSSLMsgTransportThread::ErrorExchange);
    ASSERT_TRUE(waitFor([&] { return serverError >= 0; }, 10000));
    EXPECT_EQ(serverError, 0);
}

TEST(TlsHandOver, WithoutTheReadLimitTheSameSegmentBreaksTheHandshake)
{
    std::atomic<bool> serverEncrypted{true};
    std::atomic<bool> done{false};
    LoopbackServerThread server([&](TMySocketBase &s) {
        int w = 0;
        if (s.readInt32(w, true) && s.writeInt32(0, true) && s.readInt32(w, true)) {
            prepareServerTls(s);
            s.doHandshake();
            serverEncrypted = s.waitForEncrypted(2000);
        }
        done = true;
    });
    CoalescingProxy proxy(server.port(), 4, 4);
    auto client = connectTo(proxy.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->writeInt32(777, true));
    int zero = -1;
    ASSERT_TRUE(client->readInt32(zero, true));
    ASSERT_TRUE(client->writeInt32(5, true));
    client->fTlsMode = TTCPSocket::TlsClient;
    client->doHandshake();
    EXPECT_FALSE(client->waitForEncrypted(2000));
    ASSERT_TRUE(waitFor([&] { return done.load(); }, 5000));
    EXPECT_FALSE(serverEncrypted);
    EXPECT_TRUE(proxy.coalesced());
}

TEST(Tls, ClientAcceptsASelfSignedServerAndKeepsItsCertificate)
{
    std::string hostCert;
    std::string hostKey;
    ASSERT_TRUE(TMyOpenSSLRSA::generateCertificate(hostCert, hostKey, "Kolvo Host", "Kolvo Host"));
    struct Case
    {
        const char *name;
        QByteArray cert;
        QByteArray key;
    };
    const Case cases[] = {
        {"traditional RSA key", testCert().certificatePem, testCert().privateKeyPem},
        {"the host's own certificate (PKCS#8 key)", QByteArray::fromStdString(hostCert),
         QByteArray::fromStdString(hostKey)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServerThread server([&](TMySocketBase &s) {
            prepareServerTls(s);
            s.setCertificate(c.cert);
            s.setPrivateKey(c.key);
            s.doHandshake();
            if (s.waitForEncrypted(5000)) {
                s.setReadLimit(-1);
                s.resumeReadData();
                int v = 0;
                if (s.readInt32(v, false))
                    s.writeInt32(v * 2, false);
            }
        });
        auto client = connectTo(server.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(clientAwaitGo(*client));
        client->doHandshake();
        ASSERT_TRUE(client->waitForEncrypted(5000));
        ASSERT_TRUE(client->writeInt32(21, false));
        int v = 0;
        ASSERT_TRUE(client->readInt32(v, false));
        EXPECT_EQ(v, 42);
        const QSslCertificate seen(client->realCertificate(), QSsl::Pem);
        EXPECT_EQ(seen, QSslCertificate(c.cert, QSsl::Pem));
    }
}

TEST(Tls, ServerWithoutUsableCertificateStaysPlain)
{
    struct Case
    {
        QByteArray cert;
        QByteArray key;
    };
    const Case cases[] = {
        {QByteArray(), QByteArray()},
        {"-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n", testCert().privateKeyPem},
        {testCert().certificatePem, "garbage"},
    };
    for (const Case &c : cases) {
        std::atomic<int> serverState{0};
        LoopbackServerThread server([&](TMySocketBase &s) {
            static_cast<TTCPSocket &>(s).fTlsMode = TTCPSocket::TlsServer;
            serverGo(s);
            s.setCertificate(c.cert);
            s.setPrivateKey(c.key);
            s.doHandshake();
            serverState = s.waitForEncrypted(1500) ? 2 : 1;
        });
        auto client = connectTo(server.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(clientAwaitGo(*client));
        client->doHandshake();
        EXPECT_FALSE(client->waitForEncrypted(1500));
        ASSERT_TRUE(waitFor([&] { return serverState != 0; }, 5000));
        EXPECT_EQ(serverState, 1);
    }
}

TEST(TlsTransport, MessagesTravelBothWaysInOrder)
{
    std::atomic<int> serverError{-1};
    LoopbackServerThread server([&](TMySocketBase &s) { echoTransport(s, &serverError); });
    auto client = connectTo(server.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(clientAwaitGo(*client));
    QByteArray none;
    TOpenSSLMsgTransportThread t(*client, false, none, none);
    t.start();
    ASSERT_TRUE(waitFor([&] { return t.fStarted.load() || !t.isRunning(); }, 10000));
    ASSERT_TRUE(t.fStarted);
    EXPECT_EQ(QSslCertificate(t.peerCertificate(), QSsl::Pem),
              QSslCertificate(testCert().certificatePem, QSsl::Pem));

    QList<QByteArray> sent;
    for (int i = 0; i < 3; ++i)
        sent << QByteArray("m") + QByteArray::number(i);
    sent << QByteArray(300 * 1024, 'L');
    for (QByteArray &m : sent)
        t.sendMsg(m);
    QByteArray empty;
    t.sendMsg(empty); // ignored
    QList<QByteArray> got;
    ASSERT_TRUE(waitFor(
        [&] {
            QByteArray m;
            while (t.readMsg(m))
                got << m;
            return got.size() >= sent.size();
        },
        10000));
    ASSERT_EQ(got.size(), sent.size());
    for (int i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i], "re:" + sent[i]);
    QByteArray m;
    EXPECT_FALSE(t.readMsg(m));
    EXPECT_TRUE(m.isEmpty());

    // The server ends at the closing word and drops the connection; a drop
    // within the close wait leaves the client's next read to fail.
    t.fCloseRequested = true;
    ASSERT_TRUE(t.wait(10000));
    EXPECT_EQ(t.fErrorCode, TOpenSSLMsgTransportThread::ErrorExchange);
    ASSERT_TRUE(waitFor([&] { return serverError >= 0; }, 10000));
    EXPECT_EQ(serverError, 0);
}

namespace {

// A hand-written TLS client that speaks the turns byte by byte, against a
// server transport whose owner the test controls.
class RawTurnPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fServer = std::make_unique<LoopbackServerThread>([this](TMySocketBase &s) {
            auto &tcp = static_cast<TTCPSocket &>(s);
            tcp.fTlsMode = TTCPSocket::TlsServer;
            QByteArray cert = testCert().certificatePem;
            QByteArray key = testCert().privateKeyPem;
            serverGo(s);
            TOpenSSLMsgTransportThread t(tcp, true, cert, key);
            fTransport = &t;
            t.start();
            while (t.isRunning() && !fStopServer) {
                QByteArray msg;
                while (!fOwnerAway && t.readMsg(msg))
                    fReceived.append(msg);
                QThread::msleep(5);
            }
            t.wait(5000);
            fServerError = t.fErrorCode.load();
            fTransport = nullptr;
            fServerDone = true;
        });
        fClient = connectTo(fServer->port());
        ASSERT_TRUE(fClient);
        ASSERT_TRUE(clientAwaitGo(*fClient));
        fClient->doHandshake();
        ASSERT_TRUE(fClient->waitForEncrypted(5000));
        ASSERT_TRUE(fClient->writeInt32(70511, false));
        QByteArray version;
        ASSERT_TRUE(fClient->readData(4, version));
        EXPECT_EQ(version, le32(70511));
        ASSERT_TRUE(waitFor([&] { return fTransport.load() != nullptr && fTransport.load()->fStarted; }, 5000));
    }
    void TearDown() override
    {
        fStopServer = true;
        fClient.reset();
        fServer.reset();
    }
    QByteArray read(int n)
    {
        QByteArray b;
        fClient->readData(n, b);
        return b;
    }

    std::unique_ptr<LoopbackServerThread> fServer;
    std::unique_ptr<TTCPSocket> fClient;
    std::atomic<TOpenSSLMsgTransportThread *> fTransport{nullptr};
    std::atomic<bool> fStopServer{false};
    // The owner takes no message while set.
    std::atomic<bool> fOwnerAway{false};
    std::atomic<bool> fServerDone{false};
    std::atomic<int> fServerError{-1};
    QList<QByteArray> fReceived; // touched by the server thread only until it is done
};

} // namespace

TEST_F(RawTurnPeer, TurnsCarryExactBytes)
{
    // Nothing queued: the answer is the word 20 alone.
    ASSERT_TRUE(fClient->writeInt32(20, false));
    EXPECT_EQ(read(4), le32(20));

    // A batch of two messages, then the server's turn.
    ASSERT_TRUE(fClient->writeData(le32(10) + le64(3) + "abc" + le64(2) + "de" + le64(0)));
    EXPECT_EQ(read(4), le32(20));

    // A queued message goes out in the next send turn.
    QByteArray out("xyz");
    fTransport.load()->sendMsg(out);
    ASSERT_TRUE(fClient->writeInt32(20, false));
    EXPECT_EQ(read(4 + 8 + 3 + 8), le32(10) + le64(3) + "xyz" + le64(0));

    // An unknown turn word is ignored and answered as usual.
    ASSERT_TRUE(fClient->writeInt32(99, false));
    EXPECT_EQ(read(4), le32(20));

    // A batch that ends at once still counts as a turn.
    ASSERT_TRUE(fClient->writeData(le32(10) + le64(0)));
    EXPECT_EQ(read(4), le32(20));

    // Closing: the server ends without error.
    ASSERT_TRUE(fClient->writeInt32(30, false));
    ASSERT_TRUE(waitFor([&] { return fServerDone.load(); }, 5000));
    EXPECT_EQ(fServerError, 0);
    ASSERT_EQ(fReceived.size(), 2);
    EXPECT_EQ(fReceived[0], QByteArray("abc"));
    EXPECT_EQ(fReceived[1], QByteArray("de"));
}

TEST_F(RawTurnPeer, OversizedMessageEndsTheExchange)
{
    ASSERT_TRUE(fClient->writeData(le32(10) + le64(TOpenSSLMsgTransportThread::MaxMessageBytes + 1)));
    ASSERT_TRUE(waitFor([&] { return fServerDone.load(); }, 5000));
    EXPECT_EQ(fServerError, TOpenSSLMsgTransportThread::ErrorExchange);
    EXPECT_TRUE(fReceived.isEmpty());
}

TEST_F(RawTurnPeer, TooManyMessagesInOneTurnEndTheExchange)
{
    QByteArray batch = le32(10);
    for (int i = 0; i <= TOpenSSLMsgTransportThread::MaxMessagesPerTurn; ++i)
        batch += le64(1) + "m";
    batch += le64(0);
    ASSERT_TRUE(fClient->writeData(batch));
    ASSERT_TRUE(waitFor([&] { return fServerDone.load(); }, 5000));
    EXPECT_EQ(fServerError, TOpenSSLMsgTransportThread::ErrorExchange);
}

// Turns keep coming while the owner takes none of their messages: they are
// held up to their bound, and the message that would pass it ends the
// exchange.
TEST_F(RawTurnPeer, MessagesTheOwnerHasNotTakenAreBounded)
{
    fOwnerAway = true;
    const qint64 size = TOpenSSLMsgTransportThread::MaxMessageBytes;
    const QByteArray turn = le32(10) + le64(size) + QByteArray(int(size), 'm') + le64(0);
    const int fitting = int(TOpenSSLMsgTransportThread::MaxQueuedInBytes / size);
    for (int i = 0; i < fitting; ++i) {
        ASSERT_TRUE(fClient->writeData(turn));
        EXPECT_EQ(read(4), le32(20)) << "turn " << i;
    }
    EXPECT_FALSE(fServerDone);
    ASSERT_TRUE(fClient->writeData(turn));
    ASSERT_TRUE(waitFor([&] { return fServerDone.load(); }, 5000));
    EXPECT_EQ(fServerError, TOpenSSLMsgTransportThread::ErrorExchange);
}

TEST_F(RawTurnPeer, CloseRequestSendsThirtyAndEnds)
{
    fTransport.load()->fCloseRequested = true;
    ASSERT_TRUE(fClient->writeInt32(20, false));
    // The server may be inside a pass already; its next turn is then the close.
    QByteArray turn = read(4);
    if (turn == le32(20))
        turn = read(4);
    EXPECT_EQ(turn, le32(30));
    ASSERT_TRUE(waitFor([&] { return fServerDone.load(); }, 5000));
    EXPECT_EQ(fServerError, 0);
}

TEST(TlsTransport, PeerThatNeverStartsTlsGivesErrorTwenty)
{
    std::atomic<int> serverError{-1};
    LoopbackServerThread server([&](TMySocketBase &s) { echoTransport(s, &serverError); });
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    // The handshake's own time-out ends it; a loaded machine may be late.
    ASSERT_TRUE(waitFor([&] { return serverError >= 0; }, 45000));
    EXPECT_EQ(serverError, TOpenSSLMsgTransportThread::ErrorTls);
    closeFd(fd);
}

// The server offers TLS 1.2 peers only suites with an ephemeral key
// exchange; a client that speaks only static RSA is refused, while ECDHE and
// TLS 1.3 clients come up.
TEST(Tls, ServerOffersOnlyForwardSecretSuites)
{
    const QList<QSslCipher> offered = TTCPSocket::forwardSecretCiphers();
    ASSERT_FALSE(offered.isEmpty());
    for (const QSslCipher &c : offered)
        EXPECT_NE(c.keyExchangeMethod(), QStringLiteral("RSA")) << c.name().toStdString();

    auto ciphers = [](const QStringList &names) {
        QList<QSslCipher> list;
        for (const QString &n : names)
            list.append(QSslCipher(n));
        return list;
    };
    struct Case
    {
        const char *name;
        QSsl::SslProtocol protocol;
        QList<QSslCipher> ciphers; // empty: the defaults
        bool comesUp;
        const char *exchange;
    };
    const Case cases[] = {
        {"static RSA only", QSsl::TlsV1_2,
         ciphers({QStringLiteral("AES128-GCM-SHA256"), QStringLiteral("AES256-GCM-SHA384"),
                  QStringLiteral("AES128-SHA256"), QStringLiteral("AES256-SHA")}),
         false, ""},
        {"ECDHE", QSsl::TlsV1_2, ciphers({QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256")}), true, "ECDH"},
        {"TLS 1.3", QSsl::TlsV1_3, {}, true, "any"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> serverState{0};
        LoopbackServerThread server([&](TMySocketBase &s) {
            prepareServerTls(s);
            s.doHandshake();
            serverState = s.waitForEncrypted(3000) ? 2 : 1;
        });
        QSslSocket client;
        client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        ASSERT_TRUE(client.waitForConnected(5000));
        while (client.bytesAvailable() < 4 && client.waitForReadyRead(5000)) {
        }
        ASSERT_EQ(client.read(4), be32(1));
        QSslConfiguration config = client.sslConfiguration();
        config.setProtocol(c.protocol);
        if (!c.ciphers.isEmpty())
            config.setCiphers(c.ciphers);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        client.setSslConfiguration(config);
        client.startClientEncryption();
        EXPECT_EQ(client.waitForEncrypted(3000), c.comesUp);
        if (c.comesUp) {
            EXPECT_EQ(client.sessionCipher().keyExchangeMethod(), QString::fromLatin1(c.exchange));
        }
        // The client's last handshake bytes leave only while it is driven.
        QElapsedTimer clock;
        clock.start();
        while (serverState == 0 && clock.elapsed() < 5000)
            client.waitForReadyRead(20);
        ASSERT_TRUE(waitFor([&] { return serverState != 0; }, 5000));
        EXPECT_EQ(serverState, c.comesUp ? 2 : 1);
        client.abort();
    }
}
