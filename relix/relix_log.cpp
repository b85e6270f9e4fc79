#include "relix/relix_log.h"

Q_LOGGING_CATEGORY(lcRelix, "kolvo.relix")
