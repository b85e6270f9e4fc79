/*
 * Keeps the table of Viewer sessions and their running modes, and writes it to and reads it from
 * an XML record. THostSessionManager owns the THostSession objects in fSessions. An ended session
 * is not removed: a nonzero fDeletedTime marks it deleted, it stays findable with aIncludeDeleted,
 * and it is left out of the written record and of the live count. A session lists its modes in
 * fModes but owns only those it created while reading a record (fReadModes). Calls such as
 * closeSessionMode into getSessionModeById lock the same fMutex while already holding it, so that
 * mutex must allow re-locking.
 */
#include "host/records/host_session_manager.h"

#include "common/tick_count.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <algorithm>

namespace {

// Must equal the context given to QT_TRANSLATE_NOOP in getStatusText, or translate finds no entry
// and returns the source text.
const char *const StatusContext = "THostSessionManager";

} // namespace

// ---------------------------------------------------------------------------
// THostSessionMode

THostSessionMode::THostSessionMode()
    : fStartedMark(TTickCount::msecSinceEpoch())
{
    fXmlRootName = QStringLiteral("host_session_mode");
}

THostSessionMode::~THostSessionMode() = default;

void THostSessionMode::serializeToNode(QDomElement &element)
{
    TMyXmlBaseWithId::serializeToNode(element);
    writeInt32NodeValue(element, QStringLiteral("mode"), fMode);
    writeInt64NodeValue(element, QStringLiteral("started_mark"), fStartedMark);
    writeBoolNodeValue(element, QStringLiteral("closed"), fClosed);
}

void THostSessionMode::unSerializeFromNode(QDomElement &element)
{
    TMyXmlBaseWithId::unSerializeFromNode(element);
    // A record without these elements reads as mode 0, mark 0 and not closed.
    fMode = readInt32NodeValue(element, QStringLiteral("mode"), 0);
    fStartedMark = readInt64NodeValue(element, QStringLiteral("started_mark"), 0);
    fClosed = readBoolNodeValue(element, QStringLiteral("closed"), false);
}

// ---------------------------------------------------------------------------
// THostSession

THostSession::THostSession()
{
    fXmlRootName = QStringLiteral("host_session");
}

THostSession::~THostSession()
{
    // Every listed mode is marked closed before the lists are dropped, so a screen channel polling
    // fClosed sees its end; only the modes in fReadModes are freed here.
    QMutexLocker lock(fMutex);
    closeAllModes();
    fModes.clear();
    fReadModes.clear();
}

void THostSession::serializeToNode(QDomElement &element)
{
    QMutexLocker lock(fMutex);
    TMyXmlBaseWithId::serializeToNode(element);
    fPeerVersion.serializeToParentNode(element);
    writeStringNodeValue(element, QStringLiteral("ip"), fIp);
    writeBoolNodeValue(element, QStringLiteral("is_direct_connection"), fIsDirectConnection);
    writeInt64NodeValue(element, QStringLiteral("started_time"), fStartedTime);
    saveList<THostSessionMode>(QStringLiteral("modes"), fModes, element);
}

void THostSession::unSerializeFromNode(QDomElement &element)
{
    QMutexLocker lock(fMutex);
    TMyXmlBaseWithId::unSerializeFromNode(element);
    fPeerVersion.unSerializeFromParentNode(element);
    fIp = readStringNodeValue(element, QStringLiteral("ip"), QString());
    fIsDirectConnection = readBoolNodeValue(element, QStringLiteral("is_direct_connection"), false);
    fStartedTime = readInt64NodeValue(element, QStringLiteral("started_time"), 0);
    // clearModes only drops pointers. fModes is emptied before fReadModes frees the modes of an
    // earlier read, so fModes never holds a freed mode.
    clearModes();
    fReadModes.clear();
    QList<THostSessionMode *> read;
    loadList<THostSessionMode>(QStringLiteral("modes"), read, element);
    for (THostSessionMode *mode : read) {
        // Each read mode is both owned by fReadModes and listed in fModes.
        fReadModes.emplace_back(mode);
        fModes.append(mode);
    }
}

void THostSession::addSessionMode(THostSessionMode &aMode)
{
    QMutexLocker lock(fMutex);
    // Compares pointers, not ids: the same object added twice is listed once, but two objects with
    // one id are both listed.
    if (!fModes.contains(&aMode))
        fModes.append(&aMode);
}

void THostSession::deleteSessionMode(const QString &aId)
{
    QMutexLocker lock(fMutex);
    // Unlists every mode whose id matches exactly (case-sensitive, unlike getSessionModeById); the
    // modes are neither closed nor freed.
    fModes.erase(std::remove_if(fModes.begin(), fModes.end(),
                                [&](THostSessionMode *m) { return m->fId == aId; }),
                 fModes.end());
}

THostSessionMode *THostSession::getSessionModeById(const QString &aId)
{
    QMutexLocker lock(fMutex);
    for (THostSessionMode *mode : qAsConst(fModes)) {
        // Ids are compared ignoring case; the first match in insertion order wins.
        if (mode->fId.compare(aId, Qt::CaseInsensitive) == 0)
            return mode;
    }
    return nullptr;
}

bool THostSession::closeSessionMode(const QString &aId)
{
    QMutexLocker lock(fMutex);
    THostSessionMode *mode = getSessionModeById(aId);
    if (!mode)
        return false;
    mode->fClosed = true;
    return true;
}

void THostSession::closeAllModes()
{
    QMutexLocker lock(fMutex);
    for (THostSessionMode *mode : qAsConst(fModes))
        mode->fClosed = true;
}

void THostSession::clearModes()
{
    QMutexLocker lock(fMutex);
    fModes.clear();
}

void THostSession::deleteSession()
{
    QMutexLocker lock(fMutex);
    // Modes are closed before the deletion time is set.
    closeAllModes();
    // Never 0, which means live.
    fDeletedTime = std::max<qint64>(1, TTickCount::msecSinceEpoch());
}

void THostSession::refreshKeepAlive()
{
    // Not under fMutex; the atomic field alone carries the value between threads.
    fKeepAliveTime = TTickCount::getTickCount();
}

int THostSession::modeCount()
{
    QMutexLocker lock(fMutex);
    return fModes.size();
}

// ---------------------------------------------------------------------------
// THostSessionManager

THostSessionManager::THostSessionManager()
{
    fXmlRootName = QStringLiteral("host_session_manager");
}

THostSessionManager::~THostSessionManager()
{
    clearSessions();
}

void THostSessionManager::serializeToNode(QDomElement &element)
{
    QMutexLocker lock(fMutex);
    // Deleted sessions are not written, so a record read back holds only sessions that were live.
    QList<THostSession *> live;
    for (THostSession *session : qAsConst(fSessions)) {
        if (!session->isDeleted())
            live.append(session);
    }
    saveList<THostSession>(QStringLiteral("sessions"), live, element);
    writeStringNodeValue(element, QStringLiteral("relix"), fRelixSettings.fRelixId);
    writeBoolNodeValue(element, QStringLiteral("enabled"), fEnabled);
    writeBoolNodeValue(element, QStringLiteral("connected"), fConnected);
    writeBoolNodeValue(element, QStringLiteral("connecting"), fConnecting);
    writeBoolNodeValue(element, QStringLiteral("fake_relix"), fFakeRelix);
    writeStringNodeValue(element, QStringLiteral("agent_pwd"), fAgentPwd);
    fRelixSettings.serializeToParentNode(element);
}

void THostSessionManager::unSerializeFromNode(QDomElement &element)
{
    QMutexLocker lock(fMutex);
    // Frees every current session, deleted ones included; pointers handed out before the read no
    // longer point to live objects.
    clearSessions();
    // fDeletedTime and fKeepAliveTime are not in the record, so every loaded session is live with
    // keep-alive 0, and expireSessions marks it deleted once aNowTick exceeds aLimitMs.
    loadList<THostSession>(QStringLiteral("sessions"), fSessions, element);
    fRelixSettings.fRelixId = readStringNodeValue(element, QStringLiteral("relix"), QString());
    fEnabled = readBoolNodeValue(element, QStringLiteral("enabled"), false);
    fConnected = readBoolNodeValue(element, QStringLiteral("connected"), false);
    fConnecting = readBoolNodeValue(element, QStringLiteral("connecting"), false);
    fFakeRelix = readBoolNodeValue(element, QStringLiteral("fake_relix"), false);
    fAgentPwd = readStringNodeValue(element, QStringLiteral("agent_pwd"), QString());
    fRelixSettings.unSerializeFromParentNode(element);
}

bool THostSessionManager::addSession(THostSession &aSession)
{
    QMutexLocker lock(fMutex);
    // Only a live session blocks: with "A1" deleted and none live, a new session "a1" is appended.
    if (getSessionById(aSession.fId, false))
        return false;
    fSessions.append(&aSession);
    return true;
}

bool THostSessionManager::replaceSession(THostSession &aSession)
{
    QMutexLocker lock(fMutex);
    // Besides an empty id, false also when this very object is already listed.
    if (aSession.fId.isEmpty() || fSessions.contains(&aSession))
        return false;
    // The old session stays in the table, marked deleted, and is still found with aIncludeDeleted.
    if (THostSession *old = getSessionById(aSession.fId, false)) {
        old->closeAllModes();
        old->deleteSession();
    }
    // The start time is wall-clock milliseconds, while refreshKeepAlive stores a monotonic tick.
    aSession.fStartedTime = TTickCount::msecSinceEpoch();
    aSession.refreshKeepAlive();
    fSessions.append(&aSession);
    return true;
}

bool THostSessionManager::lists(const THostSession *aSession)
{
    QMutexLocker lock(fMutex);
    // The cast only lets contains compare the pointer; the session is not changed.
    return fSessions.contains(const_cast<THostSession *>(aSession));
}

THostSession *THostSessionManager::getSessionById(const QString &aId, bool aIncludeDeleted)
{
    QMutexLocker lock(fMutex);
    for (THostSession *session : qAsConst(fSessions)) {
        // Deleted sessions are skipped unless asked for; among the rest the first case-insensitive
        // match in table order is returned.
        if (!aIncludeDeleted && session->isDeleted())
            continue;
        if (session->fId.compare(aId, Qt::CaseInsensitive) == 0)
            return session;
    }
    return nullptr;
}

// The second parameter is ignored.
void THostSessionManager::deleteSession(const QString &aId, bool)
{
    QMutexLocker lock(fMutex);
    if (THostSession *session = getSessionById(aId, false)) {
        session->closeAllModes();
        session->deleteSession();
    }
}

THostSessionMode *THostSessionManager::getSessionModeById(const QString &aId)
{
    QMutexLocker lock(fMutex);
    for (THostSession *session : qAsConst(fSessions)) {
        // Deleted sessions are searched too; the first session in table order with a matching mode
        // wins.
        if (THostSessionMode *mode = session->getSessionModeById(aId))
            return mode;
    }
    return nullptr;
}

bool THostSessionManager::closeSessionMode(const QString &aId)
{
    QMutexLocker lock(fMutex);
    for (THostSession *session : qAsConst(fSessions)) {
        if (session->closeSessionMode(aId))
            return true;
    }
    return false;
}

void THostSessionManager::clearSessions()
{
    QMutexLocker lock(fMutex);
    // The table is emptied before the sessions are freed, so no lookup made during a destructor
    // finds a freed session.
    const QList<THostSession *> sessions = fSessions;
    fSessions.clear();
    qDeleteAll(sessions);
}

void THostSessionManager::setRelixSettings(THostOptRelix &aSettings)
{
    fRelixSettings.assign(aSettings);
}

QString THostSessionManager::getStatusText() const
{
    const char *text;
    // Precedence: fFakeRelix, then fEnabled with fConnected before fConnecting, then whether a
    // relix id is set. Example: enabled, not connected, connecting gives "Connecting...".
    if (fFakeRelix)
        text = QT_TRANSLATE_NOOP("THostSessionManager", "Connection not available");
    else if (fEnabled) {
        if (fConnected)
            text = QT_TRANSLATE_NOOP("THostSessionManager", "Ready for connection");
        else if (fConnecting)
            text = QT_TRANSLATE_NOOP("THostSessionManager", "Connecting...");
        else
            text = QT_TRANSLATE_NOOP("THostSessionManager", "Connection not available");
    } else if (!fRelixSettings.fRelixId.isEmpty())
        text = QT_TRANSLATE_NOOP("THostSessionManager", "Turned off");
    else
        text = QT_TRANSLATE_NOOP("THostSessionManager", "Not configured");
    return QCoreApplication::translate(StatusContext, text);
}

int THostSessionManager::expireSessions(qint64 aNowTick, qint64 aLimitMs)
{
    QMutexLocker lock(fMutex);
    int expired = 0;
    for (THostSession *session : qAsConst(fSessions)) {
        // Example: aNowTick 10000, keep-alive 4000, aLimitMs 5000 gives 6000 > 5000, so the
        // session expires; at keep-alive 5000 the gap is 5000 and it stays.
        if (session->isDeleted() || aNowTick - session->fKeepAliveTime <= aLimitMs)
            continue;
        // Goes through the id lookup, which returns the first live session with that id ignoring
        // case.
        deleteSession(session->fId, false);
        ++expired;
    }
    return expired;
}

int THostSessionManager::liveSessionCount()
{
    QMutexLocker lock(fMutex);
    return static_cast<int>(std::count_if(fSessions.begin(), fSessions.end(),
                                          [](THostSession *s) { return !s->isDeleted(); }));
}
