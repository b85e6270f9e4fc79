#pragma once
// What the window tests share: the private display their main started, a
// tray host on it, and a test peer of the tray link.

#include "ipc_peer.h"
#include "xvfb_server.h"

#include "common/my_message.h"
#include "host/records/host_session_manager.h"

#include <QMutex>
#include <QProcess>
#include <QRect>
#include <QString>

#include <deque>
#include <memory>
#include <vector>

namespace kolvo::test {

constexpr int UiScreenWidth = 1024;
constexpr int UiScreenHeight = 768;

// ":N" of the private display.
QString &uiDisplay();

// A top-level X window of the private display whose title is title, with
// its place on the root window; id 0 when there is none.
struct FoundWindow
{
    unsigned long id = 0;
    QRect area;
};
FoundWindow findWindowByTitle(const QString &title);

// Debian's `trayer` on the private display; ended by the destructor.
class TrayHost
{
public:
    ~TrayHost();
    // True once a tray manager owns the display's tray selection.
    bool start();

private:
    QProcess fProcess;
};

// The service's end of the tray link: listens on an endpoint of the test
// and records every message the panel broadcasts.
class TrayPeer : public IpcPeer
{
public:
    TrayPeer();
    ~TrayPeer() override;
    // Codes and string_params received so far.
    std::vector<std::pair<int, QString>> received();
    void send(int code, const QString &text = QString());

private:
    QMutex fLock;
    std::vector<std::pair<int, QString>> fReceived;
};

// The panel's end of the tray link: a client channel to aName.
class TrayLink : public IpcPeer
{
public:
    explicit TrayLink(const QString &name);
};

// A status record with count sessions, every third with a screen mode; the
// first one's device name nameLength characters long when that is given
// (a Viewer may send one of 400).
struct ManySessions
{
    ManySessions(int count, int nameLength);

    std::deque<THostSessionMode> modes; // outlive the record's sessions
    THostSessionManager record;
};

} // namespace kolvo::test
