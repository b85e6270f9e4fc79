#pragma once
// Process-wide objects and flags of the running role. The session table and
// the ID-server manager exist before the application object and outlive it.

#include "common/common_utils.h"
#include "common/opt_base.h"
#include "host/records/host_opt.h"
#include "host/records/host_session_manager.h"
#include "relix/relix_manager.h"

#include <QStandardPaths>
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

    // The one place that decides where the settings file lives: the per-user
    // data folder of the application name (set before this is called).
    // Every role that reads or writes settings calls it once at start.
    static void initConfigPath()
    {
        fConfigPath = TCommonUtils::includeTrailingPathDelimiter(
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
        TOptBase::fDefaultFileName = fConfigPath + THostOpt::OptionsFileName;
    }
};
