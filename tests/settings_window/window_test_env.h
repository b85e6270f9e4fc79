#pragma once
// What the settings-window tests share: answering modal boxes and dialogs
// from a timer while the code under test sits in exec(), a settings server
// that records the codes it gets and answers as a test scripts it, and the
// settings-window marker that the role takes before making the window, with
// the rest of what the role's start leaves in this process.

#include "ipc_peer.h"

#include "common/my_message.h"
#include "ui/fm_server_list.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class TAppInstanceThread;

namespace kolvo::test {

constexpr int ModalWaitMs = 10000;

// What a message box said before it was answered.
struct BoxSeen
{
    bool seen = false;
    QString title;
    QString text;
    // From answerNextBox's call to the box.
    qint64 afterMs = -1;
};

// Acts on the next modal widget that match accepts (within waitMs) from
// the event loop that the code under test runs; nothing when none comes.
inline void onNextModalWhere(std::function<bool(QWidget *)> match, std::function<void(QWidget *)> act,
                             int waitMs = ModalWaitMs)
{
    auto *timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, match, act, clock, waitMs] {
        QWidget *w = QApplication::activeModalWidget();
        if (w && match(w)) {
            timer->stop();
            timer->deleteLater();
            act(w);
            return;
        }
        if (clock->elapsed() > waitMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

// The same for the next modal widget of type T.
template <typename T>
void onNextModal(std::function<void(T *)> act, int waitMs = ModalWaitMs)
{
    onNextModalWhere([](QWidget *w) { return qobject_cast<T *>(w) != nullptr; },
                     [act](QWidget *w) { act(qobject_cast<T *>(w)); }, waitMs);
}

// The next server list's wrapper dialog.
inline void onNextServerList(std::function<void(TfmServerList *)> act, int waitMs = ModalWaitMs)
{
    onNextModalWhere([](QWidget *w) { return w->findChild<TfmServerList *>() != nullptr; },
                     [act](QWidget *w) { act(w->findChild<TfmServerList *>()); }, waitMs);
}

// Records the next message box and presses button on it.
inline void answerNextBox(std::shared_ptr<BoxSeen> seen, QMessageBox::StandardButton button = QMessageBox::Ok)
{
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    onNextModal<QMessageBox>([seen, button, clock](QMessageBox *box) {
        seen->seen = true;
        seen->afterMs = clock->elapsed();
        seen->title = box->windowTitle();
        seen->text = box->text();
        box->button(button)->click();
    });
}

// A settings server written from the settings-IPC codes: records every
// request (code and int_param) and answers through a script the test
// sets; without one it answers nothing.
class ScriptedSettingsServer : public IpcPeer
{
public:
    struct Request
    {
        int code = 0;
        qint64 intParam = 0;
        QByteArray data; // the request message's data field
    };
    // Returns the replies to send for one request, in order, each after
    // its delay in ms.
    struct Reply
    {
        int code = 0;
        qint64 intParam = 0;
        QByteArray data;
        QString stringParam;
        int delayMs = 0;
    };
    using Script = std::function<std::vector<Reply>(const Request &)>;

    ScriptedSettingsServer();
    ~ScriptedSettingsServer() override;
    bool listen(const QString &name);
    void setScript(Script script);
    std::vector<Request> requests();
    // Codes of the requests so far, status polls (20) left out.
    std::vector<int> actionCodes();
    int count(int code);

private:
    QMutex fLock;
    Script fScript;
    std::vector<Request> fRequests;
};

// A single-instance marker held until destroyed, as a role holds it.
class HeldMarker
{
public:
    explicit HeldMarker(const QString &name);
    ~HeldMarker();
    bool exists() const;

private:
    std::unique_ptr<TAppInstanceThread> fThread;
};

// The settings-window marker of this test's user, which the role takes
// before it makes the window.
class ConfigMarker : public HeldMarker
{
public:
    ConfigMarker();
};

class IsolatedEnv;

// This process as the settings window's role leaves it before it makes the
// window: the test's environment applied, the store key registered, the
// settings folder made, the role's flags set and its marker held in marker.
void enterConfigRole(IsolatedEnv &env, std::unique_ptr<ConfigMarker> &marker);

// A status reply's data for a Relix ID, on or off, and a selected server.
QByteArray statusData(const QString &relixId, bool useRelix, const QString &address = QString(), int port = 5655);

} // namespace kolvo::test
