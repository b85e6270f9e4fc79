// The check-IP map of the ID-server manager and its bounds between clearings.

#include "relix/relix_manager.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

TEST(CheckIpMap, EntriesThatAreRefused)
{
    const int maxChars = TRelixManager::CheckIpMaxEntryBytes / 2;
    struct Case
    {
        QString key, value;
        bool stored;
    };
    const Case cases[] = {
        {"k", "v", true},
        {"", "v", false},
        {"k", "", false},
        {"a=b", "v", false},
        {"k", "v=1", false},
        {"k", QString(maxChars - 1, 'x'), true},
        {"k", QString(maxChars, 'x'), false},
        {QString(maxChars, 'x'), "v", false},
    };
    for (const Case &c : cases) {
        TRelixManager manager;
        EXPECT_EQ(manager.putCheckIp(c.key, c.value, QStringLiteral("203.0.113.5")), c.stored)
            << c.key.left(8).toStdString();
        EXPECT_EQ(manager.checkIpCount(), c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_EQ(manager.checkIpValue(c.key), c.value);
        }
    }
}

namespace {
// A source address in a /24 network of its own for each i (up to 65536).
QString ownNetworkAddress(int i)
{
    return QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256);
}
} // namespace

TEST(CheckIpMap, SameKeyReplacesAndAFullMapLetsItsOldestGo)
{
    TRelixManager manager;
    ASSERT_TRUE(manager.putCheckIp(QStringLiteral("k0"), QStringLiteral("first"), ownNetworkAddress(0)));
    ASSERT_TRUE(manager.putCheckIp(QStringLiteral("k0"), QStringLiteral("second"), ownNetworkAddress(0)));
    EXPECT_EQ(manager.checkIpValue(QStringLiteral("k0")), QStringLiteral("second"));
    EXPECT_EQ(manager.checkIpCount(), 1);
    for (int i = 1; i < TRelixManager::CheckIpMaxEntries; ++i)
        ASSERT_TRUE(manager.putCheckIp(QStringLiteral("k%1").arg(i), QStringLiteral("v"), ownNetworkAddress(i)));
    EXPECT_EQ(manager.checkIpCount(), TRelixManager::CheckIpMaxEntries);
    EXPECT_TRUE(manager.putCheckIp(QStringLiteral("k7"), QStringLiteral("replaced"), ownNetworkAddress(7)));
    EXPECT_EQ(manager.checkIpValue(QStringLiteral("k7")), QStringLiteral("replaced"));
    EXPECT_EQ(manager.checkIpCount(), TRelixManager::CheckIpMaxEntries);

    // Full: a new key is stored, and the oldest entry makes room for it.
    EXPECT_TRUE(manager.putCheckIp(QStringLiteral("new"), QStringLiteral("v"), QStringLiteral("192.0.2.1")));
    EXPECT_EQ(manager.checkIpValue(QStringLiteral("new")), QStringLiteral("v"));
    EXPECT_EQ(manager.checkIpCount(), TRelixManager::CheckIpMaxEntries);
    EXPECT_EQ(manager.checkIpValue(QStringLiteral("k0")), QString());
    EXPECT_EQ(manager.checkIpValue(QStringLiteral("k1")), QStringLiteral("v"));

    manager.clearCheckIp();
    EXPECT_EQ(manager.checkIpCount(), 0);
    EXPECT_TRUE(manager.putCheckIp(QStringLiteral("new"), QStringLiteral("v"), QStringLiteral("192.0.2.1")));
}

// One address, and one network (IPv4 /24, IPv6 /64, IPv4-mapped addresses
// counting as IPv4), each let their own oldest entry go at their bound;
// the entries of every other address and network stay.
TEST(CheckIpMap, AnAddressOrANetworkAtItsBoundLetsItsOwnOldestGo)
{
    struct Case
    {
        const char *name;
        std::function<QString(int)> source; // the i-th entry's source
        int bound;
    };
    const Case cases[] = {
        {"one IPv4 address", [](int) { return QStringLiteral("203.0.113.7"); }, TCheckIpMap::MaxPerAddress},
        {"one IPv6 address", [](int) { return QStringLiteral("2001:db8:1:2::7"); }, TCheckIpMap::MaxPerAddress},
        {"one /24, plain and IPv4-mapped",
         [](int i) {
             return (i % 2 ? QStringLiteral("::ffff:203.0.113.%1") : QStringLiteral("203.0.113.%1")).arg(i % 200 + 1);
         },
         TCheckIpMap::MaxPerNetwork},
        {"one /64", [](int i) { return QStringLiteral("2001:db8:1:2:%1::1").arg(i, 0, 16); },
         TCheckIpMap::MaxPerNetwork},
    };
    // Neighbours: the next /24 and the next /64, and another address of the
    // same /24 or /64 for the cases of one address.
    const QStringList others = {QStringLiteral("203.0.114.7"), QStringLiteral("2001:db8:1:3::7")};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TRelixManager manager;
        for (const QString &other : others)
            ASSERT_TRUE(manager.putCheckIp(QStringLiteral("other ") + other, QStringLiteral("kept"), other));
        for (int i = 0; i < c.bound + 3; ++i)
            ASSERT_TRUE(manager.putCheckIp(QStringLiteral("e%1").arg(i), QStringLiteral("v%1").arg(i), c.source(i)));
        EXPECT_EQ(manager.checkIpCount(), c.bound + others.size());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(manager.checkIpValue(QStringLiteral("e%1").arg(i)), QString()) << i;
        for (int i = 3; i < c.bound + 3; ++i)
            ASSERT_EQ(manager.checkIpValue(QStringLiteral("e%1").arg(i)), QStringLiteral("v%1").arg(i)) << i;
        for (const QString &other : others)
            EXPECT_EQ(manager.checkIpValue(QStringLiteral("other ") + other), QStringLiteral("kept"));
    }
}

// Thousands of records of the largest size from 16 addresses, however they
// lie in networks, never keep out the record of another address: it is
// stored and read back, also while the same peers go on storing.
TEST(CheckIpMap, AFloodFromSixteenAddressesKeepsNoOtherRecordOut)
{
    constexpr int Records = 6000;
    constexpr int Flooders = 16;
    struct Case
    {
        const char *name;
        std::function<QString(int)> address; // of the flooder n
    };
    const Case cases[] = {
        {"one /24", [](int n) { return QStringLiteral("198.51.100.%1").arg(n + 1); }},
        {"a /24 each", [](int n) { return QStringLiteral("198.51.%1.1").arg(n); }},
        {"one /64", [](int n) { return QStringLiteral("2001:db8::%1").arg(n + 1); }},
        {"a /64 each", [](int n) { return QStringLiteral("2001:db8:0:%1::1").arg(n); }},
    };
    const QString viewer = QStringLiteral("192.0.2.10");
    const QString viewerKey = QStringLiteral("viewer-key");
    const QString viewerValue = QStringLiteral("192.0.2.10 5650");
    // Keys are shorter than this: key and value make one entry of the largest size.
    constexpr int KeyRoom = 16;
    const QString large(TRelixManager::CheckIpMaxEntryBytes / 2 - KeyRoom, QLatin1Char('x'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TRelixManager manager;
        auto flood = [&](int round) {
            for (int i = 0; i < Records; ++i) {
                const QString key = QStringLiteral("r%1-%2").arg(round).arg(i).leftJustified(KeyRoom, QLatin1Char('.'));
                ASSERT_TRUE(manager.putCheckIp(key, large, c.address(i % Flooders)));
            }
        };
        flood(0);
        ASSERT_TRUE(manager.putCheckIp(viewerKey, viewerValue, viewer));
        EXPECT_EQ(manager.checkIpValue(viewerKey), viewerValue);
        flood(1);
        EXPECT_EQ(manager.checkIpValue(viewerKey), viewerValue);
        EXPECT_LE(manager.checkIpCount(), Flooders * TCheckIpMap::MaxPerAddress + 1);
    }
}

TEST(CheckIpMap, ManagerKeepsItsOwnSettingsCopy)
{
    TRelixManager manager;
    THostOptRelix settings;
    settings.fUseRelix = true;
    settings.fRelixId = QStringLiteral("123456789012");
    manager.setSettings(settings);
    settings.fRelixId = QStringLiteral("changed");
    EXPECT_TRUE(manager.getEnabled());
    EXPECT_EQ(manager.getRelix(), QStringLiteral("123456789012"));

    // Switched off, as in the settings window: starting and stopping do
    // nothing (the connection itself is tested against a fake ID server).
    manager.fFakeRelix = true;
    manager.startIdConnection();
    EXPECT_FALSE(manager.getActive());
    EXPECT_FALSE(manager.getConnected());
    EXPECT_FALSE(manager.getConnecting());
    manager.stopIdConnection();
    EXPECT_FALSE(manager.getActive());
}
