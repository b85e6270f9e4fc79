#pragma once
// Identity and version record of this build (TVersion::current) and of a
// peer. The capability tests decide per session whether zstd and VP8 are used.

#include "common/my_os_info.h"
#include "common/my_xml_base.h"

class TVersion : public TMyXmlBase
{
public:
    static constexpr int BuildNumber = 70511;
    static constexpr int BetaVersion = 19;
    static constexpr int ProtocolVersion = 7;
    // Builds up to this number speak neither zstd nor VP8.
    static constexpr int LastBuildWithoutCodecs = 70269;
    // Characters kept of each text of a peer's record: the host keeps a
    // Viewer's record for the session's life and repeats it in every status
    // reply, so what a Viewer calls itself must not make those large.
    static constexpr int MaxPeerTextLength = 256;

    TVersion();
    ~TVersion() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    // The process-wide record of this build, filled on first use. Its first
    // call happens on the main thread before other threads exist.
    static TVersion *current();
    // Reads a record a peer sent (as unSerialize) and cuts each of its texts
    // to MaxPeerTextLength characters.
    void readPeerRecord(const QByteArray &aText);
    // aText cut to at most aMax UTF-16 units, never between the two halves
    // of a surrogate pair.
    static QString cutText(const QString &aText, int aMax);
    // This build's values; kind, module, id, user data and flags stay.
    void setCurrent();
    bool isZstdSupported();
    bool isVpxSupported();

    // Lower-case hex SHA-256 of unique id (as text up to its first zero
    // byte), host name and OS product version, joined without separators.
    static QString makeSystemHash(const QByteArray &machineUniqueId, const QString &hostName,
                                  const QString &productVersion);

    QString fProduct;
    qint32 fVersion = 0;
    QString fTextVersion;
    qint32 fBetaVersion = 0;
    qint32 fProtocolVersion = 0;
    qint32 fKind = 0;
    qint32 fModule = 0;
    QString fId;
    QString fDeviceName;
    qint32 fCountryCode = 0;
    QString fUserData;
    QString fSystemHash;
    bool fIsAgent = false;
    bool fIsAdmin = false;
    TMyOSInfo *fOSInfo;
    bool fFilled = false;

    static TVersion *fCurrentVersion;
};
