#pragma once
// The agent-panel role.

#include "common/app_instance_thread.h"

#include <QObject>
#include <QString>

class THostTrayModule : public QObject
{
    Q_OBJECT
public:
    explicit THostTrayModule(QObject *parent = nullptr) : QObject(parent) {}
    ~THostTrayModule() override;
    void init();

    QString fIpcId;

private:
    TAppInstanceWatchThread fWatchThread;
};
