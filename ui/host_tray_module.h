#pragma once
// The agent-panel role: shows the panel window, listens on its endpoint for
// the service's tray link, obeys the service's messages, and ends when
// neither the service nor a settings window is alive any more.

#include "common/app_instance_thread.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>

#include <memory>

class TIpcChannel;
class TIpcManager;
class TIpcServer;

class THostTrayModule : public QObject
{
    Q_OBJECT
public:
    explicit THostTrayModule(QObject *parent = nullptr);
    ~THostTrayModule() override;
    void init();
    // Listens on "kolvo_ipc_" + aId; false when already listening or when
    // listening fails (reported on stderr).
    bool initIPC(const QString &aId);

    // The panel deletes itself when closed; whatever is left of it goes
    // first when the module does.
    QPointer<QWidget> fPanel;
    TIpcServer *fIpcServer = nullptr;
    std::unique_ptr<TIpcManager> fIpcManager;
    QString fIpcId;

public slots:
    void newIpcConnectionHandler(quintptr aSocketDescriptor);
    void startInstanceControlThread();
    void processXmlMsg(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData);

private:
    TAppInstanceWatchThread fWatchThread;
};
