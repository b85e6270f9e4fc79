#include "ui/host_tray_module.h"

#include "common/common_utils.h"
#include "common/ipc_channel.h"
#include "common/ipc_manager.h"
#include "common/ipc_server.h"
#include "common/opt_base.h"
#include "host/global_host.h"
#include "common/my_message.h"
#include "host/host_opt.h"
#include "host/tray_link_codes.h"
#include "ui/notification_panel.h"

#include <QCoreApplication>
#include <QStandardPaths>


THostTrayModule::THostTrayModule(QObject *parent)
    : QObject(parent)
    , fIpcManager(std::make_unique<TIpcManager>())
{
}

THostTrayModule::~THostTrayModule()
{
    // The panel's settings channel must end before the application does.
    delete fPanel.data();
    fWatchThread.requestInterruption();
    fWatchThread.wait();
    // Ends the tray link before the endpoint goes, while
    // disconnectChannelHandler can still remove the channels.
    fIpcManager->closeAllChannelsAndWait();
    fIpcManager.reset();
    delete fIpcServer;
    fIpcServer = nullptr;
}

void THostTrayModule::init()
{
    TGlobalHost::fConfigPath = TCommonUtils::includeTrailingPathDelimiter(
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    TOptBase::fDefaultFileName = TGlobalHost::fConfigPath + THostOpt::OptionsFileName;
    fPanel = new TNotificationPanel(*fIpcManager, nullptr);
    fPanel->show();
    initIPC(fIpcId);
    startInstanceControlThread();
}

bool THostTrayModule::initIPC(const QString &aId)
{
    if (fIpcServer)
        return false;
    const QString name = TAppInstanceThread::processEndpointName(aId);
    fIpcServer = new TIpcServer(this);
    connect(fIpcServer, &TIpcServer::processNewConnection, this, &THostTrayModule::newIpcConnectionHandler,
            Qt::DirectConnection);
    connect(fIpcManager.get(), &TIpcManager::process, fIpcManager.get(), &TIpcManager::defProcessXmlMsgServer,
            Qt::DirectConnection);
    connect(fIpcManager.get(), &TIpcManager::processXmlMsg, this, &THostTrayModule::processXmlMsg,
            Qt::DirectConnection);
    // A failure is reported on stderr by the endpoint itself.
    return fIpcServer->listenEndpoint(name);
}

void THostTrayModule::newIpcConnectionHandler(quintptr aSocketDescriptor)
{
    auto *channel = new TIpcChannel(aSocketDescriptor, QString(), nullptr);
    // Deleted by the main thread's event loop once its thread has ended.
    channel->moveToThread(thread());
    connect(channel, &QThread::finished, channel, &QObject::deleteLater);
    connect(channel, &TIpcChannel::disconnectEvent, this, &THostTrayModule::disconnectChannelHandler,
            Qt::DirectConnection);
    connect(channel, &TIpcChannel::process, fIpcManager.get(), &TIpcManager::process, Qt::DirectConnection);
    fIpcManager->addChannel(channel);
    channel->start(QThread::InheritPriority);
}

void THostTrayModule::disconnectChannelHandler(TIpcChannel &aChannel)
{
    if (fIpcManager)
        fIpcManager->removeChannel(&aChannel);
}

void THostTrayModule::startInstanceControlThread()
{
    fWatchThread.start(QThread::InheritPriority);
}

void THostTrayModule::processXmlMsg(TIpcChannel &, int aMsgCode, QByteArray &aMsgData)
{
    // Runs in the channel's thread: it touches no widget.
    if (aMsgCode == TTrayLink::Quit) {
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
    } else if (aMsgCode == TTrayLink::Title) {
        TMyMessage msg;
        msg.unSerialize(aMsgData);
        const QString title = msg.string_param;
        // The panel is looked at on the GUI thread, where it may have gone.
        QMetaObject::invokeMethod(
            this,
            [this, title] {
                if (fPanel)
                    fPanel->setWindowTitle(title);
            },
            Qt::QueuedConnection);
    }
}
