#pragma once
// The ID-server connection manager, one per process (the process-wide state holds it):
// the settings copy, start and stop of the control connection (one
// TRelixCtrlThread at a time, replaced from the main thread's event loop when
// it ends), the relay threads it starts, the status getters and the check-IP
// map. Created on the main thread; its finished handlers run there.

#include "host/records/host_opt_relix.h"
#include "relix/check_ip_map.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>

class TMySocketBase;
class TRelixCtrlThread;
class TRelixWorkThread;

class TRelixManager : public QObject
{
    Q_OBJECT
public:
    // Bounds of the check-IP map between two clearings.
    static constexpr int CheckIpMaxEntries = TCheckIpMap::MaxEntries;
    static constexpr int CheckIpMaxEntryBytes = TCheckIpMap::MaxEntryBytes;

    TRelixManager();
    explicit TRelixManager(QObject *parent);
    ~TRelixManager() override;

    void setSettings(THostOptRelix &aSettings);
    // Starts a control connection unless one exists; waits for a stop that
    // is under way. Does nothing once the manager is shut down.
    void startIdConnection();
    // Ends the control connection and returns when its thread is gone. The
    // main thread's event loop retires the thread, so never call it there.
    void stopIdConnection();
    bool getActive();
    bool getEnabled();
    bool getConnected();
    bool getConnecting();
    QString getRelix();

    // The service's last word, on the main thread: from here on nothing
    // starts; the control thread and every relay thread are stopped, joined
    // and deleted, so a waiting stop returns and no thread outlives main.
    void shutdown();
    // Undoes shutdown for a process that runs the service module again (the
    // in-process tests).
    void reopen();
    bool isShutDown() const { return fShutDown; }

    // Starts one relay thread for a relay request, unless the manager is shut
    // down or MaxRelayThreads run already (then false: the request is dropped).
    bool startWorkThread(bool aUseDefaultServer, const QString &aHost, int aPort, const QString &aPinHash);
    int workThreadCount();

    // Stores one check-IP entry that a peer at aSourceAddress sent
    // (replacing one of the same key; at a bound of the map the oldest entry
    // concerned goes). Refused (false, nothing stored) when key or value is
    // empty or holds "=", or the entry is larger than CheckIpMaxEntryBytes.
    bool putCheckIp(const QString &aKey, const QString &aValue, const QString &aSourceAddress);
    void clearCheckIp();
    // The value stored for aKey ("" when none).
    QString checkIpValue(const QString &aKey);
    int checkIpCount();

    // Guards the settings copy, the thread lists and the check-IP map; users
    // lock it directly.
    QRecursiveMutex fMutex;
    THostOptRelix fSettings;
    std::atomic<bool> fStopping{false};
    std::atomic<bool> fFakeRelix{false};
    QList<TRelixCtrlThread *> fCtrlThreads;
    TCheckIpMap fCheckIpMap;

signals:
    // A relayed Viewer's socket, to be served before the emission returns.
    void processConnection(TMySocketBase &aSocket);

public slots:
    void ctrlThreadFinishedHandler();
    void workThreadFinishedHandler();

private:
    // Callers hold fMutex. aDelayMs: the back-off the new thread waits first.
    TRelixCtrlThread *initCtrlThread(const QString &aHost, int aDelayMs);
    // The wait before the next control thread, from how the last one ended.
    int nextBackoff(const TRelixCtrlThread &aThread);

    // Serialises whole starts and stops, so a start during a stop waits.
    QMutex fStartStopMutex;
    std::atomic<bool> fShutDown{false};
    QList<TRelixWorkThread *> fWorkThreads;
    int fBackoffMs = 0;
};
