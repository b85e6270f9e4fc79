#pragma once
// Process-wide objects and flags of the running role. The session table and
// the ID-server manager exist before the application object and outlive it.

#include "host/host_session_manager.h"
#include "relix/relix_manager.h"

#include <QString>

class TGlobalHost
{
public:
    static inline bool fIsAgent = false;
    static inline bool fIsConfig = false;
    static inline QString fConfigPath;
    static inline THostSessionManager fSessionManager;
    static inline TRelixManager fRelixManager;
    static inline const QString Main_Icon_Path = QStringLiteral(":/images/red-32.svg");
};
