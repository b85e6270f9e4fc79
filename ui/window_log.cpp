#include "ui/window_log.h"

Q_LOGGING_CATEGORY(lcUi, "kolvo.ui")
