#pragma once
// A settings-IPC client held by a test: the windows' own client class, with
// every reply recorded so that a test can wait for a code or see that none
// came.

#include "common/global_const.h"
#include "common/my_encryption.h"
#include "common/my_message.h"
#include "pump.h"
#include "relix/relix_settings_client.h"
#include "relix/relix_settings_codes.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <functional>
#include <vector>

namespace kolvo::test {

// Registers the store key as every role's start does, so that a stored
// access password can be written and read back in this process.
inline bool registerStoreKey()
{
    QByteArray key;
    QString error;
    if (!GlobalConst::storeKey(key, error))
        return false;
    TMyEncryption::initSimpleEncryption(TMyEncryption::Bytes(key.begin(), key.end()));
    return true;
}

class SettingsPeer
{
public:
    explicit SettingsPeer(const QString &endpoint)
    {
        QObject::connect(&fClient, &TRelixSettingsClient::processXmlMsg, &fClient,
                         [this](TIpcChannel &, int code, QByteArray &data) {
                             QMutexLocker lock(&fLock);
                             fReplies.push_back({code, data});
                         },
                         Qt::DirectConnection);
        fClient.connectIpc(endpoint);
    }

    void send(int code, const QByteArray &data = {}, qint64 intParam = 0)
    {
        TMyMessage msg;
        msg.code = code;
        msg.data = data;
        msg.int_param = intParam;
        fClient.sendMsg(&msg);
    }

    // The first reply of that code not taken before, within ms.
    bool take(int code, TMyMessage &out, int ms = 10000)
    {
        return pumpUntil(
            [&] {
                QMutexLocker lock(&fLock);
                for (auto it = fReplies.begin(); it != fReplies.end(); ++it) {
                    if (it->first == code) {
                        out.unSerialize(it->second);
                        fReplies.erase(it);
                        return true;
                    }
                }
                return false;
            },
            ms);
    }
    // Sends code and waits for the reply replyCode.
    bool request(int code, int replyCode, TMyMessage &out, const QByteArray &data = {}, qint64 intParam = 0)
    {
        send(code, data, intParam);
        return take(replyCode, out);
    }
    int replyCount()
    {
        QMutexLocker lock(&fLock);
        return int(fReplies.size());
    }
    int channelCount() { return fClient.fIpcManager.getActiveChannelCount(); }

private:
    QMutex fLock;
    std::vector<std::pair<int, QByteArray>> fReplies;

public:
    // Last, so that it (and its channel thread) goes first.
    TRelixSettingsClient fClient;
};

// Waits until the settings server that endpoint() names answers a status
// request. A client connects only once, and a server may take a while after
// its marker appears to listen: each try is a new client, and asks endpoint()
// anew, so that one look taken while the markers were still settling does
// not decide the whole wait.
inline bool waitForSettingsServer(const std::function<QString()> &endpoint, int ms)
{
    constexpr int TryMs = 1000;
    return pumpUntil(
        [&] {
            const QString name = endpoint();
            if (name.isEmpty())
                return false;
            SettingsPeer probe(name);
            TMyMessage reply;
            probe.send(TSettingsIpc::GetStatus);
            return probe.take(TSettingsIpc::GetStatus, reply, TryMs);
        },
        ms);
}

} // namespace kolvo::test
