#pragma once
// The logging category of the common folder (records, sockets, transports,
// local IPC): QT_LOGGING_RULES="kolvo.common.debug=false" silences it.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCommon)
