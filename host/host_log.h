#pragma once
// The logging category of the service (connections, logon, sessions,
// commands, workers): QT_LOGGING_RULES="kolvo.host.debug=false" silences it.
// Lines name why a connection was closed, never what secret it carried.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)
