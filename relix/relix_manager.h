#pragma once
// The ID-server connection manager. For now it holds only what the service
// itself needs: the ID-server settings copy and the check-IP map under the
// manager's mutex. Starting and stopping the connection do nothing yet.

#include "host/host_opt_relix.h"

#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

class TMySocketBase;

class TRelixManager : public QObject
{
    Q_OBJECT
public:
    // Bounds of the check-IP map between two clearings.
    static constexpr int CheckIpMaxEntries = 4096;
    static constexpr int CheckIpMaxEntryBytes = 64 * 1024;

    TRelixManager();
    explicit TRelixManager(QObject *parent);
    ~TRelixManager() override;

    void setSettings(THostOptRelix &aSettings);
    void startIdConnection();
    void stopIdConnection();
    bool getActive();
    bool getEnabled();
    bool getConnected();
    bool getConnecting();
    QString getRelix();

    // Stores one check-IP entry (replacing one of the same key). Refused
    // (false, nothing stored) when key or value is empty or holds "=", when
    // the entry is larger than CheckIpMaxEntryBytes, or when the map is full
    // and the key is new.
    bool putCheckIp(const QString &aKey, const QString &aValue);
    void clearCheckIp();
    // The value stored for aKey ("" when none).
    QString checkIpValue(const QString &aKey);
    int checkIpCount();

    // Guards the settings copy and the check-IP map; users lock it directly.
    QRecursiveMutex fMutex;
    THostOptRelix fSettings;
    bool fStopping = false;
    bool fFakeRelix = false;
    QMap<QString, QString> fCheckIpMap;

signals:
    // A relayed Viewer's socket, to be served before the emission returns.
    void processConnection(TMySocketBase &aSocket);
};
