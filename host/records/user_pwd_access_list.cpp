/*
 * Stores the named users of the settings file as XML elements, finds them by name or by sid, and
 * fills in the combined row of the access-right table. TUserPwdAccessList owns its
 * TUserPwdAccessItem objects. clearItems, run by the destructor and before each read, frees every
 * item, so pointers returned by the lookups end with it. Each item gets a fresh braced UUID as sid
 * when constructed, and a read replaces it.
 */
#include "host/records/user_pwd_access_list.h"

#include <QUuid>

namespace {
const QString ItemRoot = QStringLiteral("user_access");
const QString ListRoot = QStringLiteral("my_user_access_list");
// Tag of the child element that holds the items inside the list's root.
const QString ListTag = QStringLiteral("user_access_list");
} // namespace

TUserPwdAccessItem::TUserPwdAccessItem() : fSid(QUuid::createUuid().toString())
{
    fXmlRootName = ItemRoot;
}

TUserPwdAccessItem::~TUserPwdAccessItem() = default;

void TUserPwdAccessItem::serializeToNode(QDomElement &element)
{
    writeStringNodeValue(element, QStringLiteral("sid"), fSid);
    writeStringNodeValue(element, QStringLiteral("user_name"), fUserName);
    writeStringNodeValue(element, QStringLiteral("password"), fPassword);
    writeUInt32NodeValue(element, QStringLiteral("access_mask"), fAccessMask);
    writeBoolNodeValue(element, QStringLiteral("active"), fActive);
    writeBoolNodeValue(element, QStringLiteral("user_permissions_ask"), fUserPermissionsAsk);
    writeInt32NodeValue(element, QStringLiteral("user_permissions_interval"), fUserPermissionsInterval);
    writeBoolNodeValue(element, QStringLiteral("user_permissions_allow_default"), fUserPermissionsAllowDefault);
    writeBoolNodeValue(element, QStringLiteral("user_permissions_only_if_user_logged_on"),
                       fUserPermissionsOnlyIfUserLoggedOn);
}

void TUserPwdAccessItem::unSerializeFromNode(QDomElement &element)
{
    // A record without "sid" leaves an empty sid, replacing the constructor's UUID;
    // getUserAccessBySid never matches an empty sid.
    fSid = readStringNodeValue(element, QStringLiteral("sid"), QString());
    fUserName = readStringNodeValue(element, QStringLiteral("user_name"), QString());
    fPassword = readStringNodeValue(element, QStringLiteral("password"), QString());
    fAccessMask = readUInt32NodeValue(element, QStringLiteral("access_mask"), 0);
    fActive = readBoolNodeValue(element, QStringLiteral("active"), false);
    fUserPermissionsAsk = readBoolNodeValue(element, QStringLiteral("user_permissions_ask"), false);
    fUserPermissionsInterval = readInt32NodeValue(element, QStringLiteral("user_permissions_interval"), 0);
    fUserPermissionsAllowDefault =
        readBoolNodeValue(element, QStringLiteral("user_permissions_allow_default"), false);
    fUserPermissionsOnlyIfUserLoggedOn =
        readBoolNodeValue(element, QStringLiteral("user_permissions_only_if_user_logged_on"), false);
}

// ---------------------------------------------------------------------------

TUserPwdAccessList::TUserPwdAccessList()
{
    fXmlRootName = ListRoot;
}

TUserPwdAccessList::~TUserPwdAccessList()
{
    clearItems();
}

void TUserPwdAccessList::serializeToNode(QDomElement &element)
{
    saveList(ListTag, fItems, element);
}

void TUserPwdAccessList::unSerializeFromNode(QDomElement &element)
{
    // Freed before loading, so reading twice does not keep the first read's items beside the
    // second's.
    clearItems();
    loadList(ListTag, fItems, element);
}

void TUserPwdAccessList::clearItems()
{
    QMutexLocker locker(fMutex);
    qDeleteAll(fItems);
    fItems.clear();
}

TUserPwdAccessItem *TUserPwdAccessList::getUserAccessByName(const QString &name)
{
    // Returns before taking the lock, so an empty name never matches an item whose name is empty.
    if (name.isEmpty())
        return nullptr;
    QMutexLocker locker(fMutex);
    for (TUserPwdAccessItem *item : qAsConst(fItems)) {
        // The first item in list order with that name is returned.
        if (item->fUserName == name)
            return item;
    }
    return nullptr;
}

TUserPwdAccessItem *TUserPwdAccessList::getUserAccessBySid(const QString &sid)
{
    if (sid.isEmpty())
        return nullptr;
    QMutexLocker locker(fMutex);
    for (TUserPwdAccessItem *item : qAsConst(fItems)) {
        if (item->fSid == sid)
            return item;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------

TUserPwdAccessMap::TAccessMapArray &TUserPwdAccessMap::correctAccessMap()
{
    // Row 0 receives the union of rows 1 to 9: 1|2|4|8|16|32|128|256|512 = 959. Bits are only ORed
    // in, so repeated calls leave 959, and a bit once set in row 0 is never removed.
    for (int row = 1; row < AccessMapSize; ++row)
        AccessMap[0].fMask |= AccessMap[row].fMask;
    return AccessMap;
}
