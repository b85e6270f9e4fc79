#include "ui/host_tray_module.h"

#include "common/ipc_channel.h"
#include "common/ipc_manager.h"
#include "common/ipc_server.h"
#include "common/my_message.h"
#include "host/global/global_host.h"
#include "host/records/tray_link_codes.h"
#include "ui/notification_panel.h"

#include <QCoreApplication>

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
    // Ends the tray link before the endpoint goes, while the manager can
    // still take the channels off its list.
    fIpcManager->closeAllChannelsAndWait();
    fIpcManager.reset();
    delete fIpcServer;
    fIpcServer = nullptr;
}

void THostTrayModule::init()
{
    TGlobalHost::initConfigPath();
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
    fIpcManager->routeMessages(false, this, &THostTrayModule::processXmlMsg);
    // A failure is reported on stderr by the endpoint itself.
    return fIpcServer->listenEndpoint(name);
}

void THostTrayModule::newIpcConnectionHandler(quintptr aSocketDescriptor)
{
    if (fIpcManager)
        fIpcManager->acceptChannel(aSocketDescriptor, *this);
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
