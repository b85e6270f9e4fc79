#pragma once
// The message codes of the tray link between the service and the agent
// panel (the panel's endpoint "kolvo_ipc_" + tray id).

namespace TTrayLink {

enum TCode : int {
    // Service to panel: the panel window's title in string_param.
    Title = 2,
    // Either way: quit (the service forwards it to every panel first).
    Quit = 10,
    // Panel to service: end the session named in string_param.
    DeleteSession = 110,
    // Panel to service: close the session mode named in string_param.
    CloseSessionMode = 120,
};

} // namespace TTrayLink
