/*
 * Connects a window to a settings server over IPC channels that this client opens and owns. The
 * manager routes every incoming message to the processXmlMsg signal. Each channel opened by
 * connectIpc is kept in fChannels, so that close and the destructor can join its thread before the
 * unique_ptr frees it.
 */
#include "relix/relix_settings_client.h"

#include "common/app_instance_thread.h"
#include "common/ipc_channel.h"

TRelixSettingsClient::TRelixSettingsClient()
    : QObject(nullptr)
{
    fIpcManager.routeMessages(true, this, &TRelixSettingsClient::processXmlMsg);
}

TRelixSettingsClient::~TRelixSettingsClient()
{
    // Signals are blocked before the channels close, so a reply that arrives during shutdown never
    // reaches an owner that is being torn down.
    stopSignals();
    close();
}

void TRelixSettingsClient::close()
{
    fIpcManager.closeAllChannelsAndWait();
    // The manager closes the channels first; waiting on each owned channel then makes sure its
    // thread has ended before it is freed.
    for (auto &channel : fChannels)
        channel->wait();
}

QString TRelixSettingsClient::findHostIpc()
{
    using T = TAppInstanceThread;
    if (T::isMutexExists(T::userName(T::Mutex_Kolvo_User_Agent)))
        return T::userName(T::Ipc_Kolvo_User_Agent);
    if (T::isMutexExists(T::correctMutexName(T::Mutex_Kolvo_Global_Host_Agent)))
        return T::correctMutexName(T::Ipc_Kolvo_Config);
    if (T::isMutexExists(T::userName(T::Mutex_Kolvo_User_Config)))
        return T::userName(T::Ipc_Kolvo_Config_Settings);
    return QString();
}

bool TRelixSettingsClient::connectIpc(const QString &aName)
{
    if (!aName.isEmpty())
        fIpcName = aName;
    if (fIpcName.isEmpty())
        return false;
    auto *channel = new TIpcChannel(0, fIpcName, nullptr);
    // Joined and deleted by this client (fChannels), never by itself.
    if (!fIpcManager.attachChannel(channel, false))
        return false;
    // A channel is started only after the manager has accepted it. A channel the manager refuses
    // is never started or added.
    channel->start(QThread::InheritPriority);
    fChannels.emplace_back(channel);
    return true;
}

void TRelixSettingsClient::stopSignals()
{
    blockSignals(true);
    fIpcManager.blockSignals(true);
}

void TRelixSettingsClient::sendMsg(TMyMessage *aMsg)
{
    fIpcManager.sendMsg(aMsg);
}

