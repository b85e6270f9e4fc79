#include "relix/relix_manager.h"
