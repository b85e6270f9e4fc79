#pragma once
// The logging category of the service (connections, logon, sessions,
// commands, workers), off by default: QT_LOGGING_RULES="kolvo.host.debug=true".
// Lines name why a connection was closed, never what secret it carried.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)
