#pragma once
// Entry point of every role: prepares what all roles share, picks the role by
// the command-line words and runs its event loop.

#include <QStringList>

class TCommandLineProcessor
{
public:
    enum class Role { Settings, Panel, Service, Worker };

    // Exit codes of a start that cannot go on: a malformed store key or a
    // service that cannot keep its settings; no X display where Qt needs one
    // (the same code the worker uses for a display it cannot reach).
    static constexpr int ExitCannotStart = 1;
    static constexpr int ExitNoDisplay = 3;

    // The process's exit code; 0 also on every start refused because
    // another instance runs.
    static int mainProcess(int &argc, char **argv);

    // Role chosen by the words of fArgumentList (program path first), and the
    // value of "-ipc" ("" when absent).
    static Role chooseRole(const QStringList &arguments, QString *ipcId = nullptr);

    // Set to a non-empty value, refusals are only written to stderr instead of
    // also waiting for someone to close a message box (headless runs, tests).
    static inline const char *const NoDialogsVariable = "KOLVO_HOST_NO_DIALOGS";

    static inline QStringList fArgumentList;
};
