#pragma once
// The settings file "host_settings.xml" of every role: the listening port,
// the access password (hash and encrypted copy), the service's certificate,
// the ID-server connection and the user access list. Each section is a
// record of its own so that it can travel alone in settings messages.
//
// Every user builds, loads and drops its own THostOpt; changes that must
// not be lost to another process go through TOptBase::update.

#include "common/my_xml_base.h"
#include "common/opt_base.h"
#include "host/records/host_opt_relix.h"
#include "host/records/user_pwd_access_list.h"

#include <QByteArray>
#include <QString>

// Element "notification_panel": the agent panel's remembered position.
class THostOptNotificationPanel : public TMyXmlBase
{
public:
    THostOptNotificationPanel();
    ~THostOptNotificationPanel() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    int fNotificationPanelX = 0;
    int fNotificationPanelY = 0;
    bool fNotificationPanelMini = false;
};

// Element "host_general".
class THostOptGeneral : public TMyXmlBase
{
public:
    static constexpr int DefaultPort = 5650;

    THostOptGeneral();
    ~THostOptGeneral() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    // A stored port outside 1..65535 would otherwise be cut to its low 16
    // bits by the listener; it reads as the default instead.
    static int validPort(int port, int defaultPort)
    {
        return port >= 1 && port <= 65535 ? port : defaultPort;
    }

    int fPort = DefaultPort;
    bool fUseIpv6 = false;
    THostOptNotificationPanel fNotificationPanel;
};

// Element "host_security". The access password itself is never kept in the
// clear: "pwd_hash" is its scrypt hash, "ap" an encrypted copy under the
// fixed store key that lets the agent panel show it.
class THostOptSecurity : public TMyXmlBase
{
public:
    static constexpr int DefaultUserPermissionsInterval = 10;
    // Authentication kind of the single access password.
    static constexpr uint AuthKindSinglePassword = 1;

    THostOptSecurity();
    ~THostOptSecurity() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    // 128 lower-case hexadecimal characters of scrypt with the fixed salt;
    // "" for an empty password or when the derivation fails.
    static QString makePasswordHash(const QString &password);

    bool isAuthKindActive(uint kind) const { return (fAuthKind & kind) == kind; }
    void setAuthKindActive(uint kind, bool on)
    {
        if (on)
            fAuthKind |= kind;
        else
            fAuthKind &= ~kind;
    }

    // The stored access password in plain text; "" when none is stored or
    // the copy does not decrypt under the store key.
    QString agentPwd();
    // Stores the encrypted copy; "" clears it. When encryption fails nothing
    // readable is stored (the copy becomes "") and false is returned.
    bool setAgentPwd(const QString &password);

    uint fAuthKind = 0;
    QString fPwdHash;
    QString fAgentPwdEncoded;
    bool fUserPermissionsAsk = false;
    int fUserPermissionsInterval = DefaultUserPermissionsInterval;
    bool fUserPermissionsAllowDefault = false;
    bool fUserPermissionsOnlyIfUserLoggedOn = false;
    TUserPwdAccessList fUserAccessList;
};

// Element "host_certificte": the service's self-signed certificate and key
// as PEM text.
class THostOptCertificte : public TMyXmlBase
{
public:
    THostOptCertificte();
    ~THostOptCertificte() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    QByteArray fCertificate;
    QByteArray fPrivateKey;
};

// Root "host_settings".
class THostOpt : public TOptBase
{
public:
    static inline const QString OptionsFileName = QStringLiteral("host_settings.xml");

    enum TSection : quint32 {
        SectionGeneral = 1,
        SectionSecurity = 2,
        SectionCertificate = 4,
        SectionRelix = 8,
    };

    // An empty name binds the record to TOptBase::fDefaultFileName.
    explicit THostOpt(const QString &fileName = QString());
    ~THostOpt() override;

    void serializeToNode(QDomElement &element) override;
    // A section whose element is missing keeps what it holds; a null
    // element (resetDefault) puts every section back to its new state.
    void unSerializeFromNode(QDomElement &element) override;

    // Members die in reverse order: the Relix section first, general last.
    THostOptGeneral fGeneral;
    THostOptSecurity fSecurity;
    THostOptCertificte fCertificate;
    THostOptRelix fRelixSettings;
    quint32 fSectionMask = SectionGeneral | SectionSecurity | SectionCertificate | SectionRelix;
};
