#pragma once
// The logging category of the screen folder (worker, capture, relay, input),
// off by default: QT_LOGGING_RULES="kolvo.screen.debug=true".

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcScreen)
