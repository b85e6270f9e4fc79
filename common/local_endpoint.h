#pragma once
// Where the local endpoints of this user live and who may use them. Socket
// files go into a folder only the user can enter: $XDG_RUNTIME_DIR/kolvo-host,
// else a folder under the temp folder named with the user id. Every role
// computes the same folder, so the endpoint names stay the bare names.

#include <QString>
#include <QtGlobal>

#include <optional>
#include <sys/types.h>

class TLocalEndpoint
{
public:
    TLocalEndpoint() = delete;

    static constexpr const char *RuntimeSubfolder = "kolvo-host";
    static constexpr const char *TempFolderPrefix = "kolvo-host-";

    // The per-user folder of the socket files.
    static QString directory();
    // Creates the folder with mode 0700, or checks an existing one: it must be
    // a real folder owned by this user; its mode is then narrowed to 0700.
    static bool ensureDirectory(QString *error = nullptr);
    // Full socket path of an endpoint name (a name that is already an
    // absolute path is kept).
    static QString path(const QString &name);

    // True when the process at the other end of a connected local socket runs
    // under this process's user id.
    static bool peerIsSameUser(qintptr socketDescriptor);
    // Tests stand a peer of another user id in with this; nullopt restores
    // the real peer credentials.
    static void setPeerUidOverrideForTests(std::optional<uid_t> uid);

private:
    static inline std::optional<uid_t> fPeerUidOverride;
};
