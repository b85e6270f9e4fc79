#pragma once
// Entry point of every role: prepares what all roles share, picks the role by
// the command-line words and runs its event loop.

#include <QStringList>

class TCommandLineProcessor
{
public:
    enum class Role { Settings, Panel, Service, Worker };

    // The process's exit code; 0 also on every refused start.
    static int mainProcess(int &argc, char **argv);

    // Role chosen by the words of fArgumentList (program path first), and the
    // value of "-ipc" ("" when absent).
    static Role chooseRole(const QStringList &arguments, QString *ipcId = nullptr);

    // Set to a non-empty value, refusals are only written to stderr instead of
    // also waiting for someone to close a message box (headless runs, tests).
    static inline const char *const NoDialogsVariable = "KOLVO_HOST_NO_DIALOGS";

    static inline QStringList fArgumentList;
};
