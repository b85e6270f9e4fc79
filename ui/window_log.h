#pragma once
// The logging category of the windows and dialogs, off by default:
// QT_LOGGING_RULES="kolvo.ui.debug=true".

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUi)
