#pragma once
// The named users of the settings file, each with a password hash and a set
// of access rights, and the table that names the access-right bits.

#include "common/my_xml_base.h"

#include <QList>
#include <QString>

#include <string>

// One user: element "user_access".
class TUserPwdAccessItem : public TMyXmlBase
{
public:
    TUserPwdAccessItem();
    ~TUserPwdAccessItem() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    QString fSid;      // braced UUID
    QString fUserName;
    QString fPassword; // password hash, never the password itself
    quint32 fAccessMask = 0;
    bool fActive = false;
    bool fUserPermissionsAsk = false;
    int fUserPermissionsInterval = 0;
    bool fUserPermissionsAllowDefault = false;
    bool fUserPermissionsOnlyIfUserLoggedOn = false;
};

// The list: root "my_user_access_list" holding "user_access_list".
class TUserPwdAccessList : public TMyXmlBase
{
public:
    TUserPwdAccessList();
    ~TUserPwdAccessList() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    void clearItems();
    // Exact, case-sensitive matches; null for an empty key or no match. The
    // pointer stays valid only while the item is in the list.
    TUserPwdAccessItem *getUserAccessByName(const QString &name);
    TUserPwdAccessItem *getUserAccessBySid(const QString &sid);

    QList<TUserPwdAccessItem *> fItems; // owned, in insertion order
};

class TUserPwdAccessMap
{
public:
    struct TUserPwdAccessMapItem
    {
        std::string fName;
        int fMask;
    };

    static constexpr int AccessMapSize = 10;
    using TAccessMapArray = TUserPwdAccessMapItem[AccessMapSize];

    // Row 0, "All Access", holds 0 until correctAccessMap sets it to the
    // union of the other rows.
    static inline TAccessMapArray AccessMap = {
        {"All Access", 0},
        {"Remote Control", 1},
        {"View Only", 2},
        {"File Transfer", 4},
        {"Redirect", 8},
        {"Remote Access Features", 16},
        {"Communication Features", 32},
        {"Power Control", 128},
        {"Remote Upgrade", 256},
        {"Remote Settings", 512},
    };

    TUserPwdAccessMap() = delete;

    static TAccessMapArray &correctAccessMap();
    // A user holds a row's right when every bit of the row's mask is set.
    static bool isGranted(quint32 userMask, const TUserPwdAccessMapItem &row)
    {
        const quint32 rowMask = static_cast<quint32>(row.fMask);
        return (userMask & rowMask) == rowMask;
    }
};
