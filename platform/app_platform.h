#pragma once
// Desktop-integration calls of the roles. On Linux there is no Dock, and the
// service and worker run without any taskbar entry of their own.

class QCoreApplication;

namespace kolvo::platform {

// Keeps a background role out of the Dock/taskbar (nothing to do on X11).
void hideDockIcon();

// Ends the event loop of app on SIGTERM, SIGINT or SIGHUP, so that a role
// stopped from outside still stops its threads and removes its markers.
bool quitOnTerminationSignals(QCoreApplication *app);

} // namespace kolvo::platform
