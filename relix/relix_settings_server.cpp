/*
 * Serves the settings IPC. The listener hands each incoming socket to the manager as a channel,
 * and each request on it reaches processXmlMsg, which dispatches by code to a handler that reads
 * or changes the settings and replies on the same channel. Settings come from the shared record
 * under its mutex, or from the file, through takeSettings and changeSettings. Requests that move
 * the ID-server connection hold fChangeMutex across stop, store and restart, and then hand the
 * manager the settings they end up with.
 */
#include "relix/relix_settings_server.h"

#include "common/common_utils.h"
#include "common/ipc_channel.h"
#include "common/my_message.h"
#include "host/records/host_opt.h"
#include "host/records/host_session_manager.h"
#include "relix/relix_manager.h"
#include "relix/relix_settings_codes.h"

#include <QDomDocument>
#include <QMutexLocker>
#include <QThread>

#include <unistd.h>

TRelixSettingsServer::TRelixSettingsServer(THostOpt *aOpt, TRelixManager &aManager, THostSessionManager &aStatus)
    : QObject(nullptr)
    , fHostOpt(aOpt)
    , fRelixManager(aManager)
    , fStatus(aStatus)
{
    // A direct connection runs the handler in the listener's thread, and the connection-count
    // check depends on that.
    connect(&fIpcServer, &TIpcServer::processNewConnection, this, &TRelixSettingsServer::newIpcConnectionHandler,
            Qt::DirectConnection);
    fIpcManager.routeMessages(false, this, &TRelixSettingsServer::processXmlMsg);
}

TRelixSettingsServer::~TRelixSettingsServer()
{
    // The listener closes first, so no new channel is accepted while the existing ones are closed
    // and waited for.
    fIpcServer.close();
    fIpcManager.closeAllChannelsAndWait();
}

bool TRelixSettingsServer::startListen()
{
    if (fIpcName.isEmpty())
        return false;
    TIpcServer::removeEndpoint(fIpcName);
    // A failure is reported on stderr by the listener itself.
    return fIpcServer.listenEndpoint(fIpcName);
}

void TRelixSettingsServer::newIpcConnectionHandler(quintptr aSocketDescriptor)
{
    // Counted in this (the listener's) thread, where channels are added:
    // the count can only fall between the look and the accept.
    if (fIpcManager.getActiveChannelCount() >= MaxConnections) {
        ::close(int(aSocketDescriptor));
        return;
    }
    fIpcManager.acceptChannel(aSocketDescriptor, *this);
}

void TRelixSettingsServer::processXmlMsg(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData)
{
    // Requests and replies carry the access password and PINs in clear:
    // none of them is ever written to a log.
    switch (aMsgCode) {
    case TSettingsIpc::GetStatus:
        replyStatus(aChannel);
        break;
    case TSettingsIpc::NewIdAndStart:
        switchOn(aChannel, true);
        break;
    case TSettingsIpc::Start:
        switchOn(aChannel, false);
        break;
    case TSettingsIpc::Stop:
        switchOff();
        break;
    case TSettingsIpc::StoreRelixSettings:
        storeRelixSettings(aChannel, aMsgData);
        break;
    case TSettingsIpc::NewPassword:
        newPassword(aChannel);
        break;
    case TSettingsIpc::PanelPosition:
        replyPanelPosition(aChannel);
        break;
    case TSettingsIpc::RelixSettings:
        replyRelixSettings(aChannel, aMsgData);
        break;
    // Unknown codes, and Done or Failed sent by a client, get no reply.
    default:
        break;
    }
}

void TRelixSettingsServer::takeSettings(THostOpt &aCopy)
{
    // With no record, every call reads the file afresh.
    if (fHostOpt)
        aCopy.assign(*fHostOpt);
    else
        aCopy.load();
}

bool TRelixSettingsServer::changeSettings(THostOpt &aCopy, const std::function<void(THostOpt &)> &aChange)
{
    if (fHostOpt) {
        // The lock spans copy, change and write-back, so no other writer of the record can slip in
        // between.
        QMutexLocker lock(fHostOpt->fMutex);
        aCopy.assign(*fHostOpt);
        aChange(aCopy);
        fHostOpt->assign(aCopy);
        return true;
    }
    return aCopy.update([&] { aChange(aCopy); });
}

void TRelixSettingsServer::replyCode(TIpcChannel &aChannel, int aCode, const QString &aReason)
{
    TMyMessage reply;
    reply.code = aCode;
    // Done replies carry an empty reason.
    reply.string_param = aReason;
    aChannel.sendMsg(&reply);
}

void TRelixSettingsServer::replyStatus(TIpcChannel &aChannel)
{
    TRelixManager &manager = fRelixManager;
    // Read before the table's lock is taken: the manager's own lock is
    // never taken inside it.
    const bool connected = manager.getConnected();
    const bool connecting = manager.getConnecting();
    const bool enabled = manager.getEnabled();
    const QString relix = manager.getRelix();
    THostOptRelix relixSettings;
    {
        // The section is copied under the manager's lock so it is not read while being changed.
        QMutexLocker lock(&manager.fMutex);
        relixSettings.assign(manager.fSettings);
    }
    THostOpt copy;
    takeSettings(copy);

    TMyMessage reply;
    reply.code = TSettingsIpc::GetStatus;
    {
        // Two clients polling at once would otherwise mix their fields.
        THostSessionManager &status = fStatus;
        QMutexLocker lock(status.fMutex);
        status.fConnected = connected;
        status.fConnecting = connecting;
        status.fEnabled = enabled;
        status.setRelixSettings(relixSettings);
        // The ID from getRelix overrides the one in the copied section, so the reply shows the
        // manager's current ID.
        status.fRelixSettings.fRelixId = relix;
        // The access password comes from the stored settings, not from the manager.
        status.fAgentPwd = copy.fSecurity.agentPwd();
        status.serialize(reply.data);
    }
    aChannel.sendMsg(&reply);
}

void TRelixSettingsServer::switchOn(TIpcChannel &aChannel, bool aNewId)
{
    // Held for the whole request, so another switch, store or password change cannot interleave
    // with this stop and start.
    QMutexLocker change(&fChangeMutex);
    TRelixManager &manager = fRelixManager;
    manager.stopIdConnection();
    THostOpt copy;
    const bool stored = changeSettings(copy, [aNewId](THostOpt &opt) {
        // Example: Start with an empty stored ID still gets a new ID, Start with a stored ID keeps
        // it, and NewIdAndStart always replaces it.
        if (aNewId || opt.fRelixSettings.fRelixId.isEmpty())
            opt.fRelixSettings.fRelixId = TCommonUtils::generateRelix(QString());
        opt.fRelixSettings.fUseRelix = true;
    });
    if (!stored) {
        // The connection goes on as the stored settings say.
        THostOpt current;
        takeSettings(current);
        // On failure the connection is restarted only if the stored settings already had it
        // switched on.
        manager.setSettings(current.fRelixSettings);
        if (current.fRelixSettings.fUseRelix)
            manager.startIdConnection();
        replyCode(aChannel, TSettingsIpc::Failed, QStringLiteral("the settings could not be saved"));
        return;
    }
    manager.setSettings(copy.fRelixSettings);
    manager.startIdConnection();
    replyCode(aChannel, TSettingsIpc::Done);
}

void TRelixSettingsServer::switchOff()
{
    QMutexLocker change(&fChangeMutex);
    TRelixManager &manager = fRelixManager;
    manager.stopIdConnection();
    THostOpt copy;
    // If the store fails, copy is reloaded with the current settings, whose fUseRelix is then
    // forced off.
    if (!changeSettings(copy, [](THostOpt &opt) { opt.fRelixSettings.fUseRelix = false; }))
        takeSettings(copy);
    // Off either way: the user asked for it, and no reply can say otherwise.
    copy.fRelixSettings.fUseRelix = false;
    manager.setSettings(copy.fRelixSettings);
}

void TRelixSettingsServer::storeRelixSettings(TIpcChannel &aChannel, const QByteArray &aMsgData)
{
    TMyMessage request;
    request.unSerialize(aMsgData);
    // A section that does not parse would read as a default one and wipe
    // the Relix ID and the server list.
    QDomDocument doc;
    // Empty data is refused first, and so is a document with no root element.
    if (request.data.isEmpty() || !TMyXmlBase::parseBounded(request.data, doc) || doc.documentElement().isNull()) {
        replyCode(aChannel, TSettingsIpc::Failed, QStringLiteral("the ID-server settings do not parse"));
        return;
    }
    THostOptRelix relix;
    relix.unSerialize(request.data);

    QMutexLocker change(&fChangeMutex);
    TRelixManager &manager = fRelixManager;
    // Taken before the stop, so the restart follows the state the request found.
    const bool wasActive = manager.getActive();
    manager.stopIdConnection();
    THostOpt copy;
    const bool stored = changeSettings(copy, [&relix](THostOpt &opt) { opt.fRelixSettings.assign(relix); });
    if (!stored)
        takeSettings(copy);
    // The manager gets the stored section, or the current one when the store failed.
    manager.setSettings(copy.fRelixSettings);
    if (wasActive) {
        // Example: a 2000 ms delay in 50 ms polls is up to 40 sleeps. A channel that is closing
        // ends the wait early and skips the restart. fChangeMutex stays held throughout.
        for (int waited = 0; waited < RestartDelayMs && !aChannel.fTerminated; waited += RestartPollMs)
            QThread::msleep(RestartPollMs);
        if (!aChannel.fTerminated)
            manager.startIdConnection();
    }
    // The reply goes out only after any restart.
    if (stored)
        replyCode(aChannel, TSettingsIpc::Done);
    else
        replyCode(aChannel, TSettingsIpc::Failed, QStringLiteral("the settings could not be saved"));
}

void TRelixSettingsServer::newPassword(TIpcChannel &aChannel)
{
    QMutexLocker change(&fChangeMutex);
    THostOpt copy;
    bool encrypted = true;
    const bool stored = changeSettings(copy, [&encrypted](THostOpt &opt) {
        QString password = TCommonUtils::generateNewPassword(false);
        const QString hash = THostOptSecurity::makePasswordHash(password);
        THostOptSecurity trial;
        // A trial record checks that the password can be set before the real settings are touched.
        // When it can't, the change leaves the settings as they were and the reply is Failed.
        encrypted = !hash.isEmpty() && trial.setAgentPwd(password);
        if (encrypted) {
            opt.fSecurity.fPwdHash = hash;
            opt.fSecurity.setAgentPwd(password);
            opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
        }
        // The local copy of the clear password is overwritten once it has been used.
        password.fill(QLatin1Char('0'));
    });
    if (!stored || !encrypted) {
        replyCode(aChannel, TSettingsIpc::Failed, QStringLiteral("no new password could be stored"));
        return;
    }
    fRelixManager.setSettings(copy.fRelixSettings);
    replyCode(aChannel, TSettingsIpc::Done);
}

void TRelixSettingsServer::replyPanelPosition(TIpcChannel &aChannel)
{
    THostOpt copy;
    takeSettings(copy);
    TMyMessage reply;
    reply.code = TSettingsIpc::PanelPosition;
    copy.fGeneral.fNotificationPanel.serialize(reply.data);
    aChannel.sendMsg(&reply);
}

void TRelixSettingsServer::replyRelixSettings(TIpcChannel &aChannel, const QByteArray &aMsgData)
{
    TMyMessage request;
    request.unSerialize(aMsgData);
    // Any other inner code gets no reply.
    if (request.code != TSettingsIpc::RelixSettings)
        return;
    THostOpt copy;
    takeSettings(copy);
    TMyMessage reply;
    reply.code = TSettingsIpc::RelixSettings;
    reply.int_param = request.int_param;
    copy.fRelixSettings.serialize(reply.data);
    aChannel.sendMsg(&reply);
}
