// The session table: lookups, deletion, replacement at logon, keep-alive
// expiry and the status record that the settings server sends.

#include "common/tick_count.h"
#include "host/records/host_session_manager.h"

#include <QDomDocument>

#include <gtest/gtest.h>

namespace {

// A session of the table's own making; the table owns it once added.
THostSession *newSession(const QString &id)
{
    // A session that addSession refuses stays the caller's, which is why the tests wrap those in
    // unique_ptr.
    auto *s = new THostSession;
    s->fId = id;
    return s;
}

// Tag names of e's direct child elements in document order, so a test checks both which elements
// are written and in what order.
QStringList childNames(const QDomElement &e)
{
    QStringList names;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        names << c.tagName();
    return names;
}

// Failures are recorded with EXPECT, so the test goes on and checks whatever document was parsed.
QDomDocument parse(THostSessionManager &table)
{
    QByteArray text;
    EXPECT_TRUE(table.serialize(text));
    QDomDocument doc;
    EXPECT_TRUE(doc.setContent(text));
    return doc;
}

} // namespace

// ID lookups ignore case, so "abc", "ABC" and "aBc" name one session, and a second session under a
// live ID is refused.
TEST(SessionTable, LookupIgnoresCaseAndRefusesSecondLiveId)
{
    THostSessionManager table;
    ASSERT_TRUE(table.addSession(*newSession(QStringLiteral("abc"))));
    EXPECT_EQ(table.getSessionById(QStringLiteral("ABC"), false), table.fSessions.first());
    std::unique_ptr<THostSession> twin(newSession(QStringLiteral("aBc")));
    EXPECT_FALSE(table.addSession(*twin)); // the caller keeps it
    EXPECT_EQ(table.fSessions.size(), 1);
    // With true as the second argument, lookups also reach deleted sessions; an unknown ID still
    // gives nullptr.
    EXPECT_EQ(table.getSessionById(QStringLiteral("other"), true), nullptr);
}

TEST(SessionTable, DeletedSessionIsInvisibleToLiveLookups)
{
    THostSessionManager table;
    THostSession *old = newSession(QStringLiteral("s1"));
    THostSessionMode screen;
    screen.fMode = 1;
    old->addSessionMode(screen);
    ASSERT_TRUE(table.addSession(*old));

    // Deleting ignores case, marks the session deleted and closes its modes, but leaves it in the
    // table, where only a lookup with true finds it.
    table.deleteSession(QStringLiteral("S1"), false);
    EXPECT_TRUE(old->isDeleted());
    EXPECT_TRUE(screen.fClosed); // its screen channel is asked to end
    EXPECT_EQ(table.getSessionById(QStringLiteral("s1"), false), nullptr);
    EXPECT_EQ(table.getSessionById(QStringLiteral("s1"), true), old);
    EXPECT_EQ(table.liveSessionCount(), 0);

    // A new session may take the ID of a deleted one, and the live lookup then returns the new
    // one.
    THostSession *fresh = newSession(QStringLiteral("s1"));
    ASSERT_TRUE(table.addSession(*fresh));
    EXPECT_EQ(table.getSessionById(QStringLiteral("s1"), false), fresh);
    // Deleting again reaches only the live one.
    table.deleteSession(QStringLiteral("s1"), false);
    EXPECT_TRUE(fresh->isDeleted());
    // screen lives on the stack and is destroyed before the table, so it is taken out of the
    // session first and the session holds no pointer to it when the table is freed.
    old->deleteSessionMode(screen.fId);
}

// replaceSession deletes the live session with the same ID in any case and closes its modes, then
// lists the new session and stamps its start and keep-alive times. A session already listed, or
// one with an empty ID, is refused.
TEST(SessionTable, ReplaceAtLogonEndsTheOldSessionUnderTheLock)
{
    THostSessionManager table;
    THostSession *old = newSession(QStringLiteral("viewer"));
    ASSERT_TRUE(table.addSession(*old));
    THostSessionMode screen;
    old->addSessionMode(screen);

    const qint64 before = TTickCount::msecSinceEpoch();
    THostSession *next = newSession(QStringLiteral("VIEWER"));
    ASSERT_TRUE(table.replaceSession(*next));
    EXPECT_TRUE(old->isDeleted());
    EXPECT_TRUE(screen.fClosed);
    EXPECT_EQ(table.getSessionById(QStringLiteral("viewer"), false), next);
    // Compared with a wall-clock time read before the call, so fStartedTime must be set by
    // replaceSession itself.
    EXPECT_GE(next->fStartedTime, before);
    EXPECT_GT(next->fKeepAliveTime.load(), 0);
    EXPECT_FALSE(table.replaceSession(*next)); // already listed

    std::unique_ptr<THostSession> noId(newSession(QString()));
    EXPECT_FALSE(table.replaceSession(*noId));
    old->deleteSessionMode(screen.fId);
}

// Expiry needs an idle time over the limit, not equal to it. With keep-alive 1000, now = 1000 +
// 180000 gives idle 180000, which is not over, so 0 expire; now = 181001 gives 180001, so the
// session is expired.
TEST(SessionTable, ExpiryAfterTheKeepAliveLimit)
{
    constexpr qint64 Limit = 180000;
    struct Case
    {
        qint64 idleMs;
        bool expired;
    };
    const Case cases[] = {{0, false}, {Limit - 1, false}, {Limit, false}, {Limit + 1, true}, {10 * Limit, true}};
    for (const Case &c : cases) {
        THostSessionManager table;
        THostSession *s = newSession(QStringLiteral("s"));
        ASSERT_TRUE(table.addSession(*s));
        // Set by hand, so that the idle time is exactly c.idleMs.
        s->fKeepAliveTime = 1000;
        EXPECT_EQ(table.expireSessions(1000 + c.idleMs, Limit), c.expired ? 1 : 0) << c.idleMs;
        EXPECT_EQ(s->isDeleted(), c.expired) << c.idleMs;
        // A deleted session is not expired twice.
        EXPECT_EQ(table.expireSessions(1000 + c.idleMs, Limit), 0);
    }
}

TEST(SessionTable, KeepAliveRefreshPostponesExpiry)
{
    THostSessionManager table;
    THostSession *s = newSession(QStringLiteral("s"));
    ASSERT_TRUE(table.addSession(*s));
    // refreshKeepAlive stamps the tick-count clock, so now comes from getTickCount: 100 ms later
    // is within the 500 ms limit, 10 s later is past it.
    s->refreshKeepAlive();
    const qint64 now = TTickCount::getTickCount();
    EXPECT_EQ(table.expireSessions(now + 100, 500), 0);
    EXPECT_EQ(table.expireSessions(now + 10000, 500), 1);
}

TEST(SessionTable, ModesByIdAndClosing)
{
    THostSessionManager table;
    THostSession *s = newSession(QStringLiteral("s"));
    ASSERT_TRUE(table.addSession(*s));
    THostSessionMode a, b;
    s->addSessionMode(a);
    s->addSessionMode(a); // the same object is listed once
    s->addSessionMode(b);
    EXPECT_EQ(s->modeCount(), 2);
    // The table finds a mode by ID through its sessions, and the upper-cased ID still matches.
    EXPECT_EQ(table.getSessionModeById(b.fId.toUpper()), &b);

    // closeSessionMode sets fClosed only on the mode it finds, and returns whether it found one.
    EXPECT_TRUE(table.closeSessionMode(b.fId.toUpper()));
    EXPECT_TRUE(b.fClosed);
    EXPECT_FALSE(a.fClosed);

    // A mode whose channel has ended (removed from its session) is not found.
    s->deleteSessionMode(a.fId);
    EXPECT_EQ(s->modeCount(), 1);
    EXPECT_FALSE(table.closeSessionMode(a.fId));
    EXPECT_FALSE(a.fClosed);
    EXPECT_EQ(table.getSessionModeById(QStringLiteral("{none}")), nullptr);
    // a and b are stack objects, so the session drops them before the table frees it.
    s->clearModes();
}

// A deleted session is left out of the status record. The root's elements, a session's elements
// and a mode's elements each come in a fixed order that the checks pin down.
TEST(SessionTable, StatusRecordListsLiveSessionsInOrder)
{
    THostSessionManager table;
    THostSession *gone = newSession(QStringLiteral("gone"));
    THostSession *live = newSession(QStringLiteral("live"));
    live->fIp = QStringLiteral("127.0.0.1");
    live->fIsDirectConnection = true;
    live->fStartedTime = 1234;
    live->fPeerVersion.fVersion = 70400;
    THostSessionMode screen;
    screen.fMode = 1;
    live->addSessionMode(screen);
    ASSERT_TRUE(table.addSession(*gone));
    ASSERT_TRUE(table.addSession(*live));
    table.deleteSession(QStringLiteral("gone"), false);
    table.fRelixSettings.fRelixId = QStringLiteral("123456789012");
    table.fEnabled = true;
    table.fConnecting = true;
    table.fAgentPwd = QStringLiteral("4321");

    const QDomDocument doc = parse(table);
    const QDomElement root = doc.documentElement();
    EXPECT_EQ(root.tagName(), QStringLiteral("host_session_manager"));
    EXPECT_EQ(childNames(root), (QStringList{"sessions", "relix", "enabled", "connected", "connecting",
                                             "fake_relix", "agent_pwd", "host_relix_settings"}));
    const QDomElement sessions = root.firstChildElement(QStringLiteral("sessions"));
    EXPECT_EQ(childNames(sessions), QStringList{"host_session"});
    const QDomElement session = sessions.firstChildElement();
    EXPECT_EQ(session.attribute(QStringLiteral("id")), QStringLiteral("live"));
    EXPECT_EQ(childNames(session),
              (QStringList{"r_version", "ip", "is_direct_connection", "started_time", "modes"}));
    EXPECT_EQ(session.firstChildElement(QStringLiteral("ip")).text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(session.firstChildElement(QStringLiteral("is_direct_connection")).text(), QStringLiteral("true"));
    EXPECT_EQ(session.firstChildElement(QStringLiteral("started_time")).text(), QStringLiteral("1234"));
    const QDomElement mode = session.firstChildElement(QStringLiteral("modes")).firstChildElement();
    EXPECT_EQ(mode.tagName(), QStringLiteral("host_session_mode"));
    EXPECT_EQ(mode.attribute(QStringLiteral("id")), screen.fId);
    EXPECT_EQ(childNames(mode), (QStringList{"mode", "started_mark", "closed"}));
    EXPECT_EQ(mode.firstChildElement(QStringLiteral("mode")).text(), QStringLiteral("1"));
    EXPECT_EQ(root.firstChildElement(QStringLiteral("relix")).text(), QStringLiteral("123456789012"));
    EXPECT_EQ(root.firstChildElement(QStringLiteral("enabled")).text(), QStringLiteral("true"));
    // fConnected was never set, so it is written as false.
    EXPECT_EQ(root.firstChildElement(QStringLiteral("connected")).text(), QStringLiteral("false"));
    EXPECT_EQ(root.firstChildElement(QStringLiteral("agent_pwd")).text(), QStringLiteral("4321"));

    // A reader gets the live session with a mode object of its own.
    QByteArray text;
    ASSERT_TRUE(table.serialize(text));
    THostSessionManager reader;
    ASSERT_TRUE(reader.unSerialize(text));
    ASSERT_EQ(reader.fSessions.size(), 1);
    THostSession *copy = reader.fSessions.first();
    EXPECT_EQ(copy->fId, QStringLiteral("live"));
    EXPECT_EQ(copy->fIp, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(copy->fIsDirectConnection);
    EXPECT_EQ(copy->fStartedTime, 1234);
    EXPECT_EQ(copy->fPeerVersion.fVersion, 70400);
    ASSERT_EQ(copy->modeCount(), 1);
    EXPECT_NE(copy->fModes.first(), &screen);
    EXPECT_EQ(copy->fModes.first()->fId, screen.fId);
    EXPECT_EQ(copy->fModes.first()->fMode, 1);
    EXPECT_EQ(reader.fRelixSettings.fRelixId, QStringLiteral("123456789012"));
    EXPECT_TRUE(reader.fEnabled);
    EXPECT_TRUE(reader.fConnecting);
    EXPECT_FALSE(reader.fConnected);
    EXPECT_EQ(reader.fAgentPwd, QStringLiteral("4321"));
    // Reading again replaces what was read before.
    ASSERT_TRUE(reader.unSerialize(text));
    EXPECT_EQ(reader.fSessions.size(), 1);
    live->clearModes();
}

TEST(SessionTable, EmptyTableWritesEmptySessions)
{
    THostSessionManager table;
    QByteArray text;
    ASSERT_TRUE(table.serialize(text));
    EXPECT_TRUE(text.contains("<sessions/>")) << text.constData();
    THostSessionManager reader;
    // Text that is not XML still returns true, and leaves the reader with no sessions and switched
    // off.
    ASSERT_TRUE(reader.unSerialize(QByteArray("not xml")));
    EXPECT_TRUE(reader.fSessions.isEmpty());
    EXPECT_FALSE(reader.fEnabled);
}

// The rows show the order of checks. A fake link gives "Connection not available" even when ready,
// and an empty ID gives "Not configured" even when off. Off gives "Turned off" even when
// connected, and when on, connected wins over connecting.
TEST(SessionTable, StatusTexts)
{
    struct Case
    {
        bool enabled, connected, connecting, fake;
        QString relix;
        QString text;
    };
    const QString id = QStringLiteral("123456789012");
    const Case cases[] = {
        {true, true, true, false, id, "Ready for connection"},
        {true, true, false, false, id, "Ready for connection"},
        {true, false, true, false, id, "Connecting..."},
        {true, false, false, false, id, "Connection not available"},
        {false, false, false, false, id, "Turned off"},
        {false, true, true, false, id, "Turned off"},
        {false, false, false, false, QString(), "Not configured"},
        {true, true, true, true, id, "Connection not available"},
        {false, false, false, true, QString(), "Connection not available"},
    };
    for (const Case &c : cases) {
        THostSessionManager table;
        table.fEnabled = c.enabled;
        table.fConnected = c.connected;
        table.fConnecting = c.connecting;
        table.fFakeRelix = c.fake;
        table.fRelixSettings.fRelixId = c.relix;
        EXPECT_EQ(table.getStatusText(), c.text)
            << c.enabled << c.connected << c.connecting << c.fake << c.relix.toStdString();
    }
}
