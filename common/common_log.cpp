#include "common/common_log.h"

// Off unless asked for: every role links this folder, and a refused
// connection or a record's warning would otherwise reach every user's stderr.
Q_LOGGING_CATEGORY(lcCommon, "kolvo.common", QtInfoMsg)
