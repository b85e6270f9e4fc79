#pragma once
// Where the local endpoints of this user live and who may use them. Socket
// files go into a folder only the user can enter: $XDG_RUNTIME_DIR/kolvo-host;
// without XDG_RUNTIME_DIR, /run/user/<uid>/kolvo-host when the system made
// that folder for the user alone; else ~/.kolvo-host. Never a fixed name in a
// folder that others may write (the temp folder): another user could make it
// first and keep every role of this user from meeting. Every role computes
// the same folder, so the endpoint names stay the bare names.

#include <QString>
#include <QtGlobal>

#include <optional>
#include <sys/types.h>

class TLocalEndpoint
{
public:
    TLocalEndpoint() = delete;

    static constexpr const char *RuntimeSubfolder = "kolvo-host";
    // The system's per-user runtime folders, each named with the user id.
    static constexpr const char *UserRuntimeBase = "/run/user";
    // Tests point the base of the per-user runtime folders elsewhere with
    // this, so that none of them meets a real user's folder.
    static constexpr const char *UserRuntimeBaseVariable = "KOLVO_HOST_TEST_USER_RUNTIME_BASE";
    static constexpr const char *HomeSubfolder = ".kolvo-host";
    // A local socket's path is at most this long (sockaddr_un, its NUL aside).
    static constexpr int MaxSocketPathBytes = 107;
    // The longest endpoint name the roles use: the settings window's prefix
    // (26 bytes) with a login name of at most 32, and a margin.
    static constexpr int LongestEndpointNameBytes = 64;

    // The per-user folder of the socket files.
    static QString directory();
    // Creates the folder with mode 0700, or checks an existing one: it must be
    // a real folder owned by this user, in a folder nobody else may write
    // (where the folder is one this system chose), and short enough for the
    // sockets in it; its mode is then narrowed to 0700. The error names the
    // folder, what is wrong and, for a folder of someone else's, its owner.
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
