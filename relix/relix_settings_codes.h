#pragma once
// The request and reply codes of the settings IPC, the local exchange
// between the windows (agent panel, settings window, ID-connection dialog)
// and a settings server. Each request is a TMyMessage whose code is one of
// these; replies travel back on the request's channel.

namespace TSettingsIpc {

enum TCode : int {
    // Request and reply: the serialised status record in the reply's data.
    GetStatus = 20,
    // New Relix ID and switch the ID-server connection on; reply Done.
    NewIdAndStart = 40,
    // Switch on, keeping a stored Relix ID; reply Done.
    Start = 50,
    // Switch off; no reply.
    Stop = 55,
    // Store the ID-server section carried in the data; reply Done.
    StoreRelixSettings = 60,
    // The request was carried out.
    Done = 70,
    // The request could not be carried out and nothing stored changed; a
    // short reason (never a secret) in string_param.
    Failed = 71,
    // New random access password; reply Done.
    NewPassword = 80,
    // Request and reply: the agent panel's stored position record.
    PanelPosition = 90,
    // Request and reply: the stored ID-server section, int_param echoed.
    RelixSettings = 130,
};

} // namespace TSettingsIpc
