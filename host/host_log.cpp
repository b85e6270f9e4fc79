#include "host/host_log.h"

// Off unless asked for: a busy service closes many connections, and each
// would cost a line.
Q_LOGGING_CATEGORY(lcHost, "kolvo.host", QtInfoMsg)
