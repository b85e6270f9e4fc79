#include "common/common_log.h"

Q_LOGGING_CATEGORY(lcCommon, "kolvo.common")
