// The check-IP map of the ID-server manager and its bounds between clearings.

#include "relix/relix_manager.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(manager.putCheckIp(c.key, c.value), c.stored) << c.key.left(8).toStdString();
        EXPECT_EQ(manager.checkIpCount(), c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_EQ(manager.checkIpValue(c.key), c.value);
        }
    }
}

TEST(CheckIpMap, SameKeyReplacesAndFullMapTakesNoNewKey)
{
    TRelixManager manager;
    ASSERT_TRUE(manager.putCheckIp(QStringLiteral("k0"), QStringLiteral("first")));
    ASSERT_TRUE(manager.putCheckIp(QStringLiteral("k0"), QStringLiteral("second")));
    EXPECT_EQ(manager.checkIpValue(QStringLiteral("k0")), QStringLiteral("second"));
    for (int i = 1; i < TRelixManager::CheckIpMaxEntries; ++i)
        ASSERT_TRUE(manager.putCheckIp(QStringLiteral("k%1").arg(i), QStringLiteral("v")));
    EXPECT_EQ(manager.checkIpCount(), TRelixManager::CheckIpMaxEntries);
    EXPECT_FALSE(manager.putCheckIp(QStringLiteral("new"), QStringLiteral("v")));
    EXPECT_TRUE(manager.putCheckIp(QStringLiteral("k7"), QStringLiteral("replaced")));
    EXPECT_EQ(manager.checkIpValue(QStringLiteral("k7")), QStringLiteral("replaced"));

    manager.clearCheckIp();
    EXPECT_EQ(manager.checkIpCount(), 0);
    EXPECT_TRUE(manager.putCheckIp(QStringLiteral("new"), QStringLiteral("v")));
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
