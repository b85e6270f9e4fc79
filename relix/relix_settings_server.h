#pragma once
// The local settings server of the service and of the settings window. Only
// its creation stands here for now: it keeps its endpoint name and settings
// record, but does not listen yet, so no window reaches it.

#include <QObject>
#include <QString>

class THostOpt;

class TRelixSettingsServer : public QObject
{
    Q_OBJECT
public:
    // aOpt: the settings record to work on (not owned); null means the file.
    explicit TRelixSettingsServer(THostOpt *aOpt);
    ~TRelixSettingsServer() override;

    // False when no endpoint name is set; otherwise true (nothing listens yet).
    bool startListen();

    QString fIpcName;
    THostOpt *fHostOpt = nullptr;
};
