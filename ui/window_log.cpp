#include "ui/window_log.h"

// Off unless asked for, like every other folder's category.
Q_LOGGING_CATEGORY(lcUi, "kolvo.ui", QtInfoMsg)
