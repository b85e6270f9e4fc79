#include "panel_test_env.h"

#include "test_env.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <X11/Xlib.h>

namespace kolvo::test {

namespace {
constexpr int TrayUpMs = 10000;
}

QString &uiDisplay()
{
    static QString display;
    return display;
}

TrayHost::~TrayHost()
{
    if (fProcess.state() != QProcess::NotRunning) {
        fProcess.terminate();
        if (!fProcess.waitForFinished(3000)) {
            fProcess.kill();
            fProcess.waitForFinished(3000);
        }
    }
}

bool TrayHost::start()
{
    fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fProcess.start(QStringLiteral("trayer"),
                   {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                    QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                    QStringLiteral("--height"), QStringLiteral("24")});
    if (!fProcess.waitForStarted(5000))
        return false;
    Display *display = XOpenDisplay(uiDisplay().toLocal8Bit().constData());
    if (!display)
        return false;
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    const bool owned = waitFor([&] { return XGetSelectionOwner(display, selection) != None; }, TrayUpMs);
    XCloseDisplay(display);
    return owned;
}

TrayPeer::TrayPeer()
{
    connect(&fServer, &TIpcServer::processNewConnection, this,
            [this](quintptr descriptor) {
                auto *channel = new TIpcChannel(descriptor, QString(), nullptr);
                connect(channel, &TIpcChannel::disconnectEvent, this,
                        [this](TIpcChannel &c) { fManager.removeChannel(&c); }, Qt::DirectConnection);
                connect(channel, &TIpcChannel::process, &fManager, &TIpcManager::process, Qt::DirectConnection);
                fChannels.push_back(channel);
                fManager.addChannel(channel);
                channel->start();
            },
            Qt::DirectConnection);
    connect(&fManager, &TIpcManager::process, &fManager, &TIpcManager::defProcessXmlMsgServer,
            Qt::DirectConnection);
    connect(&fManager, &TIpcManager::processXmlMsg, this,
            [this](TIpcChannel &, int code, QByteArray &data) {
                TMyMessage msg;
                msg.unSerialize(data);
                QMutexLocker lock(&fLock);
                fReceived.emplace_back(code, msg.string_param);
            },
            Qt::DirectConnection);
}

TrayPeer::~TrayPeer()
{
    fManager.closeAllChannelsAndWait();
    for (TIpcChannel *c : fChannels) {
        c->wait();
        delete c;
    }
}

bool TrayPeer::listen(const QString &name)
{
    return fServer.listenEndpoint(name);
}

std::vector<std::pair<int, QString>> TrayPeer::received()
{
    QMutexLocker lock(&fLock);
    return fReceived;
}

void TrayPeer::send(int code, const QString &text)
{
    TMyMessage msg;
    msg.code = code;
    msg.string_param = text;
    fManager.sendMsg(&msg);
}

TrayLink::TrayLink(const QString &name)
    : fChannel(std::make_unique<TIpcChannel>(0, name, nullptr))
{
    QObject::connect(&fManager, &TIpcManager::process, &fManager, &TIpcManager::defProcessXmlMsgClient,
                     Qt::DirectConnection);
    QObject::connect(fChannel.get(), &TIpcChannel::disconnectEvent, &fManager,
                     [this](TIpcChannel &c) { fManager.removeChannel(&c); }, Qt::DirectConnection);
    QObject::connect(fChannel.get(), &TIpcChannel::process, &fManager, &TIpcManager::process,
                     Qt::DirectConnection);
    fManager.addChannel(fChannel.get());
    fChannel->start();
}

TrayLink::~TrayLink()
{
    fManager.closeAllChannelsAndWait();
    fChannel->wait();
}

} // namespace kolvo::test
