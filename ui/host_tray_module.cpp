#include "ui/host_tray_module.h"

THostTrayModule::~THostTrayModule()
{
    fWatchThread.requestInterruption();
    fWatchThread.wait();
}

void THostTrayModule::init()
{
    fWatchThread.start();
}
