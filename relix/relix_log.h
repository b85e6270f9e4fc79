#pragma once
// The logging category of the relix folder (ID-server manager, control and
// relay connections), off by default: QT_LOGGING_RULES="kolvo.relix.debug=true".

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcRelix)
