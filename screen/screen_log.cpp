#include "screen/screen_log.h"

// Off unless asked for: every worker of every screen channel would add its
// lines to the service's stderr.
Q_LOGGING_CATEGORY(lcScreen, "kolvo.screen", QtInfoMsg)
