/*
 * Reads and writes the ID-server section: the on/off switch, the host's Relix ID, the selected
 * server's id and an owned list of server entries. Each entry writes its id through the base
 * record, then its name, address, port, IPv6 and PIN fields; its fBuiltIn mark is not written. The
 * section owns the entry pointers and deletes them on clear, at the start of each read and on
 * destruction, so pointers returned by the lookups stay valid only until one of these.
 */
#include "host/records/host_opt_relix.h"

#include "host/records/host_opt.h"

THostOptRelixServerEntity::THostOptRelixServerEntity()
{
    fXmlRootName = QStringLiteral("host_relix_server_entity");
}

THostOptRelixServerEntity::~THostOptRelixServerEntity() = default;

void THostOptRelixServerEntity::serializeToNode(QDomElement &element)
{
    // The base record handles the id before the entry's own fields, and its read mirrors this
    // order.
    TMyXmlBaseWithId::serializeToNode(element);
    writeStringNodeValue(element, QStringLiteral("host_name"), fHostName);
    writeStringNodeValue(element, QStringLiteral("host_address"), fHostAddress);
    writeInt32NodeValue(element, QStringLiteral("port"), fPort);
    writeBoolNodeValue(element, QStringLiteral("use_ipv6"), fUseIpv6);
    writeBoolNodeValue(element, QStringLiteral("use_pin"), fUsePin);
    writeStringNodeValue(element, QStringLiteral("pin"), fPin);
}

void THostOptRelixServerEntity::unSerializeFromNode(QDomElement &element)
{
    TMyXmlBaseWithId::unSerializeFromNode(element);
    fHostName = readStringNodeValue(element, QStringLiteral("host_name"), QString());
    fHostAddress = readStringNodeValue(element, QStringLiteral("host_address"), QString());
    // A missing port or one outside 1..65535 reads as 5655, the entry's own default, not the
    // listener's 5650.
    fPort = THostOptGeneral::validPort(readInt32NodeValue(element, QStringLiteral("port"), DefaultPort),
                                       DefaultPort);
    fUseIpv6 = readBoolNodeValue(element, QStringLiteral("use_ipv6"), false);
    fUsePin = readBoolNodeValue(element, QStringLiteral("use_pin"), false);
    fPin = readStringNodeValue(element, QStringLiteral("pin"), QString());
}

// ---------------------------------------------------------------------------

THostOptRelix::THostOptRelix()
{
    fXmlRootName = QStringLiteral("host_relix_settings");
}

THostOptRelix::~THostOptRelix()
{
    // The list owns its entries, so they are deleted here rather than left behind.
    clearServerList();
}

void THostOptRelix::serializeToNode(QDomElement &element)
{
    writeBoolNodeValue(element, QStringLiteral("use_relix"), fUseRelix);
    writeStringNodeValue(element, QStringLiteral("relix"), fRelixId);
    writeStringNodeValue(element, QStringLiteral("selected_server_id"), fSelectedServerId);
    saveList(QStringLiteral("server_list"), fServerList, element);
}

void THostOptRelix::unSerializeFromNode(QDomElement &element)
{
    // Entries from an earlier read are deleted first, so they do not outlive this one.
    clearServerList();
    fUseRelix = readBoolNodeValue(element, QStringLiteral("use_relix"), false);
    fRelixId = readStringNodeValue(element, QStringLiteral("relix"), QString());
    fSelectedServerId = readStringNodeValue(element, QStringLiteral("selected_server_id"), QString());
    loadList(QStringLiteral("server_list"), fServerList, element);
}

THostOptRelixServerEntity *THostOptRelix::getServerById(const QString &id)
{
    // An empty selection means the default server, even when an entry read
    // from a hand-edited file lacks its id.
    if (id.isEmpty())
        return nullptr;
    QMutexLocker locker(fMutex);
    for (THostOptRelixServerEntity *entry : qAsConst(fServerList)) {
        // Matching ignores case, so a selection "ABC" finds an entry with id "abc"; the first
        // match in list order wins.
        if (entry->fId.compare(id, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return nullptr;
}

THostOptRelixServerEntity *THostOptRelix::getCurrentServer()
{
    QMutexLocker locker(fMutex);
    // An empty list means the default server even when a selection id is still stored.
    if (fServerList.isEmpty())
        return nullptr;
    // Null also comes back for an empty selection or an id that matches no entry.
    return getServerById(fSelectedServerId);
}

void THostOptRelix::clearServerList()
{
    QMutexLocker locker(fMutex);
    // Every owned entry is deleted before the list empties; any pointer from getServerById or
    // getCurrentServer is invalid afterwards.
    qDeleteAll(fServerList);
    fServerList.clear();
}
