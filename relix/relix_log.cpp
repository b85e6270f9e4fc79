#include "relix/relix_log.h"

// Off unless asked for: the link to the ID server retries for as long as the
// service runs, and each attempt would cost a line.
Q_LOGGING_CATEGORY(lcRelix, "kolvo.relix", QtInfoMsg)
