#include "relix/relix_settings_server.h"

TRelixSettingsServer::TRelixSettingsServer(THostOpt *aOpt)
    : QObject(nullptr)
    , fHostOpt(aOpt)
{
}

TRelixSettingsServer::~TRelixSettingsServer() = default;

bool TRelixSettingsServer::startListen()
{
    return !fIpcName.isEmpty();
}
