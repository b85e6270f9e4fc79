/*
 * Implements the scripted settings server, the held markers and the config-role setup. The
 * server's handler runs in each channel's own thread. It decodes the message and appends the
 * request under fLock, copying the script under the same lock. It then sends the script's replies
 * on that channel, each after its delay. setScript and requests take that lock from the test's
 * thread. HeldMarker starts a TAppInstanceThread and waits for its marker to appear; its
 * destructor interrupts and joins that thread.
 */
#include "window_test_env.h"

#include "../settings_ipc/settings_peer.h"
#include "test_env.h"

#include "common/app_instance_thread.h"
#include "host/global/global_host.h"
#include "host/records/host_session_manager.h"

#include <QDir>
#include <QMutexLocker>
#include <QThread>

#include <gtest/gtest.h>

namespace kolvo::test {

ScriptedSettingsServer::ScriptedSettingsServer()
    : IpcPeer(false, [this](TIpcChannel &channel, int code, QByteArray &bytes) {
          TMyMessage msg;
          msg.unSerialize(bytes);
          Request request{code, msg.int_param, msg.data};
          Script script;
          {
              QMutexLocker lock(&fLock);
              fRequests.push_back(request);
              // The script is copied so it runs outside the lock; a setScript from the test
              // meanwhile applies only to later requests.
              script = fScript;
          }
          if (!script)
              return;
          // Answered in the channel's own thread, as a real server does.
          for (Reply &reply : script(request)) {
              // Sleeps in 50 ms steps so a terminated channel ends the wait within about 50 ms; a
              // delayMs of 120 sleeps three times (waited 0, 50, 100), 150 ms in all.
              for (int waited = 0; waited < reply.delayMs && !channel.fTerminated; waited += 50)
                  QThread::msleep(50);
              // Once the channel is ending, this reply and any still left in the list are dropped.
              if (channel.fTerminated)
                  return;
              TMyMessage msg;
              msg.code = reply.code;
              msg.int_param = reply.intParam;
              msg.data = reply.data;
              msg.string_param = reply.stringParam;
              channel.sendMsg(&msg);
          }
      })
{
}

ScriptedSettingsServer::~ScriptedSettingsServer()
{
    close();
}

bool ScriptedSettingsServer::listen(const QString &name)
{
    // Removes any endpoint left under this name first, so listening starts without a leftover of
    // that name.
    TIpcServer::removeEndpoint(name);
    return IpcPeer::listen(name);
}

void ScriptedSettingsServer::setScript(Script script)
{
    QMutexLocker lock(&fLock);
    fScript = std::move(script);
}

std::vector<ScriptedSettingsServer::Request> ScriptedSettingsServer::requests()
{
    QMutexLocker lock(&fLock);
    // Returns a copy, so callers can walk it while channel threads keep appending.
    return fRequests;
}

std::vector<int> ScriptedSettingsServer::actionCodes()
{
    std::vector<int> codes;
    for (const Request &r : requests())
        if (r.code != 20)
            codes.push_back(r.code);
    return codes;
}

int ScriptedSettingsServer::count(int code)
{
    int n = 0;
    for (const Request &r : requests())
        n += r.code == code;
    return n;
}

HeldMarker::HeldMarker(const QString &name)
    : fThread(std::make_unique<TAppInstanceThread>(name, 70511))
{
    fThread->start();
    // waitFor's result is ignored, so construction goes on whether or not the marker appeared in
    // time.
    waitFor([this] { return exists(); }, 5000);
}

HeldMarker::~HeldMarker()
{
    // The thread must have ended before the unique_ptr deletes it, hence the request followed by
    // the join.
    fThread->requestInterruption();
    fThread->wait();
}

ConfigMarker::ConfigMarker()
    : HeldMarker(TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Config))
{
}

bool HeldMarker::exists() const
{
    return TAppInstanceThread::isMutexExists(fThread->fMutexName);
}

void enterConfigRole(IsolatedEnv &env, std::unique_ptr<ConfigMarker> &marker)
{
    // Applied first, so the store key, settings folder and marker below are made under the test's
    // environment.
    env.applyToThisProcess();
    // ASSERT_TRUE returns from this void function on failure, leaving the flags unset and marker
    // unchanged.
    ASSERT_TRUE(registerStoreKey());
    ASSERT_TRUE(QDir().mkpath(env.settingsDir()));
    TGlobalHost::fIsAgent = true;
    TGlobalHost::fIsConfig = true;
    marker = std::make_unique<ConfigMarker>();
}

QByteArray statusData(const QString &relixId, bool useRelix, const QString &address, int port)
{
    THostSessionManager status;
    status.fRelixSettings.fRelixId = relixId;
    status.fRelixSettings.fUseRelix = useRelix;
    // Enabled and connected follow useRelix, so a status with Relix off also reads as disabled and
    // not connected.
    status.fEnabled = useRelix;
    status.fConnected = useRelix;
    if (!address.isEmpty()) {
        // Not deleted here; the entry stays in the server list that status serializes.
        auto *entry = new THostOptRelixServerEntity;
        entry->fHostName = address;
        entry->fHostAddress = address;
        entry->fPort = port;
        status.fRelixSettings.fServerList.append(entry);
        // Selects the entry just added, by its own id.
        status.fRelixSettings.fSelectedServerId = entry->fId;
    }
    QByteArray data;
    status.serialize(data);
    return data;
}

} // namespace kolvo::test
