#pragma once
// Sessions of logged-on Viewers and the process-wide session table. The table,
// serialised, is also the status record that the settings server hands to the
// agent panel and the settings window.

#include "common/my_xml_base.h"
#include "common/version_class.h"
#include "host/records/host_opt_relix.h"

#include <QList>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

// One running mode of a session (mode 1: a screen channel).
class THostSessionMode : public TMyXmlBaseWithId
{
public:
    THostSessionMode();
    ~THostSessionMode() override;
    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    qint32 fMode = 0;
    qint64 fStartedMark = 0;
    // Read by the owning screen channel without a lock; true asks it to end.
    std::atomic<bool> fClosed{false};
};

class THostSession : public TMyXmlBaseWithId
{
public:
    THostSession();
    ~THostSession() override;
    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    void addSessionMode(THostSessionMode &aMode);
    void deleteSessionMode(const QString &aId);
    THostSessionMode *getSessionModeById(const QString &aId);
    // Marks the mode of that id closed under this session's lock, so that its
    // screen channel cannot remove and release it in between.
    bool closeSessionMode(const QString &aId);
    void closeAllModes();
    void clearModes();
    void deleteSession();

    bool isDeleted() const { return fDeletedTime != 0; }
    // Refreshes the keep-alive (the command channel's keep-alive command).
    void refreshKeepAlive();
    int modeCount();

    // Wall-clock milliseconds of the deletion; 0 while live.
    std::atomic<qint64> fDeletedTime{0};
    quint32 fKeyHandle = 0;
    TVersion fPeerVersion;
    bool fIsDirectConnection = false;
    QString fIp;
    QList<THostSessionMode *> fModes;
    // Wall-clock milliseconds of the successful logon (shown by the status).
    qint64 fStartedTime = 0;
    // Monotonic tick (TTickCount::getTickCount) of the last keep-alive: the
    // expiry must not move with the wall clock.
    std::atomic<qint64> fKeepAliveTime{0};

private:
    // Modes created by reading a status record; modes added by screen
    // channels belong to those channels.
    std::vector<std::unique_ptr<THostSessionMode>> fReadModes;
};

class THostSessionManager : public TMyXmlBase
{
public:
    THostSessionManager();
    ~THostSessionManager() override;
    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    // Appends aSession (the table takes it) unless a live session has its id.
    bool addSession(THostSession &aSession);
    // The successful logon's entry: under the table lock, a live session with
    // the same id is marked deleted and aSession appended with its start and
    // keep-alive times set to now. False (the caller keeps aSession) only for
    // a session without an id.
    bool replaceSession(THostSession &aSession);
    THostSession *getSessionById(const QString &aId, bool aIncludeDeleted);
    // Whether the table lists this very object (deleted or not).
    bool lists(const THostSession *aSession);
    void deleteSession(const QString &aId, bool aUnused);
    THostSessionMode *getSessionModeById(const QString &aId);
    // Marks the first mode of that id closed (modes of deleted sessions
    // included); false when no mode has that id.
    bool closeSessionMode(const QString &aId);
    void clearSessions();
    void setRelixSettings(THostOptRelix &aSettings);
    QString getStatusText() const;

    // Marks deleted every live session whose last keep-alive lies more than
    // aLimitMs before aNowTick; returns how many.
    int expireSessions(qint64 aNowTick, qint64 aLimitMs);
    int liveSessionCount();

    QList<THostSession *> fSessions;
    THostOptRelix fRelixSettings;
    std::atomic<bool> fEnabled{false};
    std::atomic<bool> fConnected{false};
    std::atomic<bool> fConnecting{false};
    std::atomic<bool> fFakeRelix{false};
    QString fAgentPwd;
};
