#pragma once
// The logging category of the relix folder (ID-server manager, control and
// relay connections): silence with QT_LOGGING_RULES="kolvo.relix.debug=false".

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcRelix)
