#include "host/host_module.h"

bool THostModule::init()
{
    return true;
}
