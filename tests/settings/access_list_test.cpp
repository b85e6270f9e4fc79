/*
 * Tests the user access list record and the access map. The list tests cover new items, the exact
 * text the list writes, how reading replaces the list, and the name and sid lookups. They build
 * items with makeUser and put them straight into fItems. The map test works on the shared static
 * table, changes it through correctAccessMap, and then checks which rows a given mask grants.
 */
#include "host/records/user_pwd_access_list.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Returns a heap item with only the name set. Every other field keeps what the default constructor
// gives, including a fresh sid.
TUserPwdAccessItem *makeUser(const QString &name)
{
    auto *item = new TUserPwdAccessItem;
    item->fUserName = name;
    return item;
}

} // namespace

TEST(UserAccessList, NewUserHasItsOwnSidAndNoRights)
{
    TUserPwdAccessItem a;
    TUserPwdAccessItem b;
    // Matches a lowercase GUID in braces. If the match fails, the sid is printed with the failure.
    const QRegularExpression braced(
        QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
    EXPECT_TRUE(braced.match(a.fSid).hasMatch()) << a.fSid.toStdString();
    // Two items built one after the other must differ, so a sid is made for each construction
    // rather than shared.
    EXPECT_NE(a.fSid, b.fSid);
    EXPECT_EQ(a.fAccessMask, 0u);
    EXPECT_FALSE(a.fActive);
    EXPECT_EQ(a.fUserPermissionsInterval, 0);
}

TEST(UserAccessList, TextFormListsUsersInOrder)
{
    TUserPwdAccessList list;
    TUserPwdAccessItem *user = makeUser(QStringLiteral("ann"));
    user->fSid = QStringLiteral("{s1}");
    user->fPassword = QStringLiteral("ab12");
    user->fAccessMask = 959;
    user->fActive = true;
    user->fUserPermissionsInterval = 5000;
    list.fItems.append(user);
    QByteArray text;
    ASSERT_TRUE(list.serialize(text));
    // Every field is written even when it is false or zero, so the permission flags the test never
    // set still appear as false.
    EXPECT_EQ(text.toStdString(),
              "<?xml version='1.0'?>\n"
              "<my_user_access_list version=\"70511\">\n"
              " <user_access_list>\n"
              "  <user_access>\n"
              "   <sid>{s1}</sid>\n"
              "   <user_name>ann</user_name>\n"
              "   <password>ab12</password>\n"
              "   <access_mask>959</access_mask>\n"
              "   <active>true</active>\n"
              "   <user_permissions_ask>false</user_permissions_ask>\n"
              "   <user_permissions_interval>5000</user_permissions_interval>\n"
              "   <user_permissions_allow_default>false</user_permissions_allow_default>\n"
              "   <user_permissions_only_if_user_logged_on>false</user_permissions_only_if_user_logged_on>\n"
              "  </user_access>\n"
              " </user_access_list>\n"
              "</my_user_access_list>\n");
}

TEST(UserAccessList, ReadingReplacesTheUsers)
{
    TUserPwdAccessList list;
    list.fItems.append(makeUser(QStringLiteral("old1")));
    list.fItems.append(makeUser(QStringLiteral("old2")));
    // The input mixes a full entry, a foreign element, a negative mask and an empty element. Only
    // the three user_access elements become items, and the two old items are dropped.
    ASSERT_TRUE(list.unSerialize(
        "<x><user_access_list>"
        "<user_access><sid>{1}</sid><user_name>a</user_name><access_mask>3</access_mask>"
        "<active>true</active></user_access>"
        "<not_a_user><user_name>skip</user_name></not_a_user>"
        "<user_access><user_name>b</user_name><access_mask>-1</access_mask></user_access>"
        "<user_access/>"
        "</user_access_list></x>"));
    ASSERT_EQ(list.fItems.size(), 3);
    EXPECT_EQ(list.fItems[0]->fSid, QStringLiteral("{1}"));
    EXPECT_EQ(list.fItems[0]->fAccessMask, 3u);
    EXPECT_TRUE(list.fItems[0]->fActive);
    EXPECT_EQ(list.fItems[1]->fUserName, QStringLiteral("b"));
    EXPECT_EQ(list.fItems[1]->fSid, QString()); // missing reads empty, not a new id
    // The value -1 does not fit the unsigned mask and reads as 0.
    EXPECT_EQ(list.fItems[1]->fAccessMask, 0u);
    // An empty user_access element still gives an item, with empty fields.
    EXPECT_EQ(list.fItems[2]->fUserName, QString());
    EXPECT_EQ(list.getUserAccessByName(QStringLiteral("old1")), nullptr);
}

TEST(UserAccessList, LookupsAreExactAndNeverMatchAnEmptyKey)
{
    TUserPwdAccessList list;
    TUserPwdAccessItem *nameless = makeUser(QString());
    nameless->fSid.clear();
    TUserPwdAccessItem *admin = makeUser(QStringLiteral("admin"));
    TUserPwdAccessItem *second = makeUser(QStringLiteral("admin"));
    list.fItems = {nameless, admin, second};
    // The nameless item with a cleared sid must not match an empty key, even though its fields
    // equal that key.
    EXPECT_EQ(list.getUserAccessByName(QString()), nullptr);
    EXPECT_EQ(list.getUserAccessBySid(QString()), nullptr);
    // With two items of the same name, the first in list order is returned. Lookups are exact, so
    // a different letter case finds nothing.
    EXPECT_EQ(list.getUserAccessByName(QStringLiteral("admin")), admin);
    EXPECT_EQ(list.getUserAccessByName(QStringLiteral("Admin")), nullptr);
    EXPECT_EQ(list.getUserAccessBySid(second->fSid), second);
    EXPECT_EQ(list.getUserAccessBySid(second->fSid.toUpper()), nullptr);
    list.clearItems();
    EXPECT_TRUE(list.fItems.isEmpty());
}

TEST(UserAccessMap, RowsAndCorrection)
{
    // A reference to the shared static table, so changes made here persist for later tests in the
    // same process.
    auto &map = TUserPwdAccessMap::AccessMap;
    ASSERT_EQ(TUserPwdAccessMap::AccessMapSize, 10);
    EXPECT_EQ(map[0].fName, "All Access");
    EXPECT_EQ(map[9].fName, "Remote Settings");
    // Before the correction "All Access" has no bits and so is held by all.
    EXPECT_EQ(map[0].fMask, 0);
    // This holds only while nothing earlier in the process has called correctAccessMap, since that
    // call rewrites the table in place.
    EXPECT_TRUE(TUserPwdAccessMap::isGranted(0, map[0]));

    auto &corrected = TUserPwdAccessMap::correctAccessMap();
    // The correction returns the same table, not a copy. A second call leaves 959 unchanged.
    EXPECT_EQ(&corrected[0], &map[0]);
    EXPECT_EQ(map[0].fMask, 959);
    TUserPwdAccessMap::correctAccessMap();
    EXPECT_EQ(map[0].fMask, 959);

    struct Case
    {
        quint32 mask;
        std::vector<std::string> shown;
    };
    // A row is shown when every bit of its mask is set. 959 grants all ten rows and 64 grants
    // none. 958 lacks bit 0, so it loses All Access and Remote Control, while View Only stays.
    const Case cases[] = {
        {959, {"All Access", "Remote Control", "View Only", "File Transfer", "Redirect",
               "Remote Access Features", "Communication Features", "Power Control", "Remote Upgrade",
               "Remote Settings"}},
        {3, {"Remote Control", "View Only"}},
        {64, {}},
        {958, {"View Only", "File Transfer", "Redirect", "Remote Access Features", "Communication Features",
               "Power Control", "Remote Upgrade", "Remote Settings"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> shown;
        for (const auto &row : map) {
            if (TUserPwdAccessMap::isGranted(c.mask, row))
                shown.push_back(row.fName);
        }
        EXPECT_EQ(shown, c.shown) << c.mask;
    }
}
