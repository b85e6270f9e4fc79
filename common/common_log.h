#pragma once
// The logging category of the common folder (records, sockets, transports,
// local IPC), off by default: QT_LOGGING_RULES="kolvo.common.debug=true".

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCommon)
