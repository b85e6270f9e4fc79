#pragma once
// The logging category of the windows and dialogs:
// QT_LOGGING_RULES="kolvo.ui.debug=false" silences it.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUi)
