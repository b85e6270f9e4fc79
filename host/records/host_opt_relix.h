#pragma once
// The ID-server section of the settings: whether the connection is on, the
// host's Relix ID and the user's list of ID servers with the chosen one.

#include "common/my_xml_base.h"

#include <QList>
#include <QString>

// One ID server the user entered: element "host_relix_server_entity" with
// its identity in the attribute "id".
class THostOptRelixServerEntity : public TMyXmlBaseWithId
{
public:
    static constexpr int DefaultPort = 5655;

    THostOptRelixServerEntity();
    ~THostOptRelixServerEntity() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    QString fHostName;    // display name
    QString fHostAddress; // host name or address of the server
    int fPort = DefaultPort;
    bool fUseIpv6 = false;
    bool fUsePin = false;
    QString fPin;
    // Marks the built-in default row of the server list; never stored.
    bool fBuiltIn = false;
};

// Element "host_relix_settings".
class THostOptRelix : public TMyXmlBase
{
public:
    THostOptRelix();
    ~THostOptRelix() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    // First entry whose id matches ignoring case; null when none.
    THostOptRelixServerEntity *getServerById(const QString &id);
    // The selected entry; null means the default ID server.
    THostOptRelixServerEntity *getCurrentServer();
    void clearServerList();

    bool fUseRelix = false;
    QString fRelixId;
    QString fSelectedServerId;
    QList<THostOptRelixServerEntity *> fServerList; // owned
};
