#pragma once
// The live service (the built executable, with fake workers for its screen
// channels) against peers that send far faster than it reads: its peak
// memory is read from /proc before and after each flood, and what it still
// holds once the flood is over. Each test runs both builds: the sanitizer
// build with no quarantine (freed memory is given back, so the peak follows
// what is really held) and the release build that users run, whose
// allocator must give large freed blocks back too.

#include "screen_fixture.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace kolvo::test {

// The "wrong password" refusals that peers heard, by the network (as the
// throttle names it) of the address each peer came from; any thread adds.
class RefusalsHeard
{
public:
    void add(const QString &source, int refusals);
    QMap<QString, int> byNetwork();
    int total();

private:
    QMutex fLock;
    QMap<QString, int> fByNetwork;
};

class FloodFixture : public ScreenFixture, public ::testing::WithParamInterface<HostBuild>
{
protected:
    // What a flood may add to the service's peak memory: the bounds of a
    // few connections' read-ahead and queues, with room to spare, and far
    // below what the same floods cost without them.
    static constexpr qint64 CeilingKb = 64 * 1024;

    // What may still be held once a flood has ended and settled.
    static constexpr qint64 AfterCeilingKb = 64 * 1024;
    // How long after a flood what is still held is read.
    static constexpr int AfterSettleMs = 10000;

    // The service of this test's build with fake workers and no allocator
    // quarantine.
    void startFloodService(const QProcessEnvironment &extra = QProcessEnvironment());
    // The service's peak resident memory so far (VmHWM), in kB.
    qint64 peakKb() const;
    // Its peak at rest: a moment for what the last step set going to end.
    qint64 settledPeakKb();
    // The peak since before stays within ceiling of before, AfterSettleMs
    // later the service holds at most AfterCeilingKb over before, and it
    // still serves a fresh logon.
    void expectWithinCeiling(qint64 before, qint64 ceiling = CeilingKb);
    // The service with the given base delay of the logon throttle and its
    // host debug lines on, written into a file; and its end.
    void startThrottledService(int baseDelayMs);
    void stopService();
    // Every network's peers heard "wrong password" at most as often as the
    // service logged a failed check of that network: none heard it for a
    // password nobody checked. Read once the service has stopped (its lines
    // all written, every refusal counted).
    void expectEveryRefusalChecked(RefusalsHeard &heard);
    // Logons with the right password from 127.0.0.1, one after another and
    // pauseMs apart, each counted only when it succeeds within withinMs;
    // they stop early once more than maxFailures have failed.
    struct TimedLogons
    {
        int succeeded = 0;
        qint64 slowestMs = 0;
        QStringList failures;
    };
    TimedLogons timedLogons(const QString &password, int count, int withinMs, int pauseMs, int maxFailures);
    // The service's settings endpoint name (found through its marker).
    QString settingsEndpoint();
    // A status request answered on a new settings connection.
    bool settingsServed();
};

// A local settings client that speaks raw bytes: the handshake word, then
// frames of records (BE int64 length, zlib block of LE code, LE int64
// length, payload) that it builds itself, and never reads replies unless
// asked to.
class RawSettingsClient
{
public:
    explicit RawSettingsClient(const QString &endpoint) : fEndpoint(endpoint) {}
    ~RawSettingsClient() { close(); }

    // Connects and sends the handshake word (no reply read); false when no
    // connection could be made.
    bool open();
    // Reads the server's handshake word within ms: true only for 1.
    bool handshakeAnswered(int ms);
    // True when the server closed the connection within ms.
    bool closedWithin(int ms);
    // True when a frame that is not a keep-alive arrives within ms.
    bool frameWithin(int ms);
    // Writes bytes within ms; false when the connection is gone or stuck.
    bool send(const QByteArray &bytes, int ms);
    void close();
    bool isOpen() const { return fFd >= 0; }

    // A frame whose block holds count records of code with empty payloads.
    static QByteArray frameOfEmptyRecords(int code, int count);

private:
    QString fEndpoint;
    int fFd = -1;
};

} // namespace kolvo::test
