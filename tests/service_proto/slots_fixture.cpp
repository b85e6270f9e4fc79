/*
 * Helpers shared by the connection-slot tests: a clock for the whole process, the source addresses
 * that crowds of peers and fresh logons use, and the ConnectionSlots steps. startAttackedService
 * starts the service with shortened deadlines; the checks then log on to it and open channels on
 * it.
 */
#include "slots_fixture.h"

#include <QStringList>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace kolvo::viewer;

namespace kolvo::test::connslots {

qint64 nowMs()
{
    // The clock starts on the first call, so every reading counts from then.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

QByteArray sourceIn(int firstNetwork, int p)
{
    return "127." + QByteArray::number(p % Networks + firstNetwork) + ".0." +
           QByteArray::number((p / Networks) % AddressesPerNetwork + 1);
}

QByteArray sourceOf(int p)
{
    return sourceIn(1, p);
}

QByteArray manyNetworksSourceOf(int p)
{
    return "127." + QByteArray::number(20 + p / 16) + "." + QByteArray::number(p % 16) + ".1";
}

void ConnectionSlots::startAttackedService(bool hostLogonDeadline)
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("KOLVO_HOST_TEST_OPENING_DEADLINE_MS"), QString::number(AttackOpeningDeadlineMs));
    // Without hostLogonDeadline, the host's logon deadline is the same as the fresh logons' own
    // deadline.
    if (!hostLogonDeadline)
        extra.insert(QStringLiteral("KOLVO_HOST_TEST_LOGON_DEADLINE_MS"), QString::number(FreshLogonDeadlineMs));
    startService(extra);
}

int ConnectionSlots::freshLogonCount()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue(SlotLogonsVariable, &ok);
    // An unset, non-numeric, zero or negative value falls back to FreshLogons.
    return ok && n > 0 ? n : FreshLogons;
}

QString freshHomeSourceOf(int t)
{
    return QStringLiteral("127.0.0.%1").arg(FirstFreshHost + t);
}

void ConnectionSlots::expectFreshLogonsSucceed(int mostHeld, int minHeld, const std::function<QString(int)> &source)
{
    EXPECT_GE(mostHeld, minHeld);
    const int tries = freshLogonCount();
    int succeeded = 0;
    QStringList failures;
    for (int t = 0; t < tries; ++t) {
        // The pause comes only between tries, never before the first.
        if (t > 0)
            QThread::msleep(FreshTryEveryMs);
        LogonOptions o;
        o.passwords = QStringList{Password};
        o.source = source(t);
        o.deadlineMs = FreshLogonDeadlineMs;
        const LogonResult r = viewer().logon(Viewer::newSessionId(), o);
        if (r.ok())
            ++succeeded;
        else
            failures << QStringLiteral("try %1 from %2: %3").arg(t).arg(o.source, r.error);
    }
    std::printf("fresh logons: %d of %d succeeded (peers held up to %d slots)%s%s\n", succeeded, tries, mostHeld,
                failures.isEmpty() ? "" : "; ", failures.join(QStringLiteral("; ")).toLocal8Bit().constData());
    // With 10 tries, 9 must succeed; with 5, tries / 10 is 0, so all 5 must.
    EXPECT_GE(succeeded, tries - tries / 10) << failures.join(QStringLiteral("; ")).toStdString();
    ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();
}

void ConnectionSlots::expectSessionOpensChannels(const Session &session)
{
    std::atomic<bool> screenOpened{false};
    std::atomic<bool> commandOpened{false};
    Link screen;
    Link command;
    // The two openings run at once on their own threads, and both threads are joined before the
    // flags are checked.
    std::thread screenThread([&] { screenOpened = viewer().openChannel(screen, wire::KindScreen, session); });
    std::thread commandThread([&] { commandOpened = viewer().openChannel(command, wire::KindCommand, session); });
    screenThread.join();
    commandThread.join();
    EXPECT_TRUE(screenOpened) << "the live session's new screen channel waited for a slot";
    EXPECT_TRUE(commandOpened) << "the live session's new command channel waited for a slot";
}

} // namespace kolvo::test::connslots
