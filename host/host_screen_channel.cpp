/*
 * Runs one screen channel of a logged-on session and bounds how many run at once. transportScreen
 * takes a TScreenChannelSlot from the process-wide counters, accepts the opening, then builds a
 * THostScreenChannel on its stack and runs it in the connection's thread. run starts the worker,
 * asks its screen size, swaps settings records with the Viewer, then starts the two relay threads
 * and supervises them until one ends. The channel is declared after the slot, so its destructor's
 * cleanUp stops and joins everything before the slot is given back.
 */
#include "host/host_screen_channel.h"

#include "common/app_instance_thread.h"
#include "common/common_utils.h"
#include "common/my_socket_base.h"
#include "common/secure_random.h"
#include "host/host_log.h"
#include "host/host_module.h"
#include "host/session_process_control_thread.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace {

// Guards both counters below; every slot's constructor and destructor take it.
QMutex gSlotsLocker;
// Slots held per lower-cased session id; an entry stays only while its count is above zero.
QHash<QString, int> gSlotsPerSession;
int gSlotsInService = 0;

} // namespace

// ---------------------------------------------------------------------------
// TScreenChannelSlot

TScreenChannelSlot::TScreenChannelSlot(const QString &aSessionId) : fSessionId(aSessionId.toLower())
{
    QMutexLocker lock(&gSlotsLocker);
    // operator[] inserts a zero entry for a new session, so a refusal removes it again and leaves
    // no empty entry behind.
    int &perSession = gSlotsPerSession[fSessionId];
    // Example: with 16 slots held service-wide, a session holding none is still refused.
    if (gSlotsInService >= MaxPerService || perSession >= MaxPerSession) {
        if (perSession == 0)
            gSlotsPerSession.remove(fSessionId);
        qCDebug(lcHost) << "screen channel refused: too many screen channels";
        return;
    }
    ++perSession;
    ++gSlotsInService;
    fHeld = true;
}

TScreenChannelSlot::~TScreenChannelSlot()
{
    // A refused slot never counted, so it gives nothing back.
    if (!fHeld)
        return;
    QMutexLocker lock(&gSlotsLocker);
    --gSlotsInService;
    if (--gSlotsPerSession[fSessionId] <= 0)
        gSlotsPerSession.remove(fSessionId);
}

// ---------------------------------------------------------------------------
// THostScreenChannel

THostScreenChannel::THostScreenChannel(TMySocketBase &aSocket, THostSession &aSession)
    : fSocket(aSocket), fSession(aSession)
{
    fMode.fMode = ModeScreen;
}

THostScreenChannel::~THostScreenChannel()
{
    cleanUp();
}

bool THostScreenChannel::stopping() const
{
    // The service stops a connection by terminating its socket and
    // interrupting its thread.
    return fMode.fClosed || fSession.isDeleted() || fSocket.isTerminated() ||
           QThread::currentThread()->isInterruptionRequested();
}

void THostScreenChannel::startWorker(int aWaitMs)
{
    // A fresh id for each start, so a restarted worker gets its own endpoint; askScreenSize and
    // the relay threads reach it through this id.
    fWorkerId = TCommonUtils::generateIpcIdWork();
    fWorker = std::make_unique<TSessionProccessControlThread>(fWorkerId);
    fWorker->start(QThread::InheritPriority);
    fWorker->waitForProcessStarted(aWaitMs);
}

void THostScreenChannel::askScreenSize(TXmlRspConfigMsg &aRecord)
{
    // A worker not yet listening refuses at once: ask again until it answers
    // rather than tell the Viewer a 0 x 0 screen.
    const QString endpoint = TAppInstanceThread::processEndpointName(fWorkerId);
    QElapsedTimer t;
    t.start();
    // With a 5000 ms deadline and 100 ms retries that is about 50 tries; on the deadline run still
    // sends aRecord as it stands unless the channel is stopping.
    while (!TScreenOutputThread::getTermSessionParameters(endpoint, aRecord)) {
        if (t.elapsed() >= TermSessionDeadlineMs || stopping())
            return;
        QThread::msleep(TermSessionRetryMs);
    }
}

bool THostScreenChannel::exchangeSettings(TXmlRspConfigMsg &aHostRecord)
{
    // The host's record goes first, as a little-endian int64 length and then the bytes; the
    // Viewer's comes back in the same form.
    QByteArray own;
    aHostRecord.serialize(own);
    if (!fSocket.writeInt64(own.size(), TByteOrder::Little) || !fSocket.writeData(own))
        return false;
    long long length = 0;
    if (!fSocket.readInt64(length, TByteOrder::Little))
        return false;
    // The cast makes a negative length look huge, so it is warned about as well; the check below
    // rejects it.
    if (quint64(length) > quint64(TScreenWire::SettingsRecordWarnBytes))
        qCWarning(lcHost).noquote().nospace() << "transportScreen unexpected size: " << length;
    if (length < 0 || length > TScreenWire::MaxSettingsRecordBytes)
        return false;
    QByteArray viewer;
    if (!fSocket.readData(length, viewer))
        return false;
    // The Viewer's record becomes the output thread's config; the pixel format is then changed
    // under the config's own mutex.
    fOutput->setRspConfig(viewer);
    QMutexLocker lock(fOutput->fRspConfig.fMutex);
    if (fOutput->fRspConfig.pixel_format == 15)
        fOutput->fRspConfig.pixel_format = 16;
    return true;
}

void THostScreenChannel::takeQueuedMessages()
{
    // Only the worker's screen-settings messages are used; every other message on either queue is
    // deleted unread.
    while (fWorkerQueue.receiveCount() > 0) {
        std::unique_ptr<TMyMessage> msg(fWorkerQueue.receiveMessageGet());
        if (msg && msg->code == TWorkerWire::MsgScreenSettings)
            fOutput->setRspConfig(msg->data);
    }
    while (fViewerQueue.receiveCount() > 0)
        delete fViewerQueue.receiveMessageGet();
}

void THostScreenChannel::run()
{
    TVersion &peer = fSession.fPeerVersion;
    const bool peerZstd = peer.isZstdSupported();
    // Compression is used only when both the peer and this build support it.
    const bool ownZstd = peerZstd && TVersion::current()->isZstdSupported();
    qCDebug(lcHost) << "peer zstd" << (peerZstd ? "true" : "false");
    qCDebug(lcHost) << "own zstd" << (TVersion::current()->isZstdSupported() ? "true" : "false");
    const bool useVpx = peer.isVpxSupported() && TVersion::current()->isVpxSupported();
    const quint32 controlSessionId = TSecureRandom::word32();

    fInput = std::make_unique<TScreenInputThread>(fSocket, fSession.fId, fSynchronizer, fWorkerQueue, fViewerQueue,
                                                  controlSessionId, ownZstd);
    fOutput = std::make_unique<TScreenOutputThread>(peer, fSocket, fSession.fId, fSynchronizer, fWorkerQueue,
                                                    fViewerQueue, controlSessionId, ownZstd, useVpx);
    THostSession *session = &fSession;
    THostSessionMode *mode = &fMode;
    TScreenSessionView view;
    // The views hold raw pointers to the session and the mode; cleanUp joins both relay threads in
    // the destructor, before fMode is destroyed.
    view.fKeyHandle = [session](quint32 &handle) {
        handle = session->fKeyHandle;
        return !session->isDeleted();
    };
    view.fIsLive = [session, mode] { return !session->isDeleted() && !mode->fClosed; };
    fInput->fSessionView = view;
    fOutput->fSessionView = view;

    startWorker(FirstWorkerWaitMs);
    fSession.addSessionMode(fMode);

    TXmlRspConfigMsg hostRecord;
    askScreenSize(hostRecord);
    // An early return leaves the relays unstarted; the destructor's cleanUp still removes the mode
    // and stops the worker.
    if (stopping() || !exchangeSettings(hostRecord))
        return;

    fInput->setIpcName(fWorkerId);
    fOutput->setIpcName(fWorkerId);
    fInput->start(QThread::InheritPriority);
    fOutput->start(QThread::InheritPriority);

    // Ends when either relay thread ends or the channel is stopping. A finished worker is dropped,
    // and after RestartPauseMs, slept in 100 ms steps, a new one is started and both relays are
    // pointed at its new id.
    while (!fInput->isFinished()) {
        if (fOutput->isFinished() || stopping())
            break;
        if (!fWorker) {
            startWorker(RestartWorkerWaitMs);
            fInput->setIpcName(fWorkerId);
            fOutput->setIpcName(fWorkerId);
            continue;
        }
        if (fWorker->isFinished()) {
            fWorker.reset();
            for (int slept = 0; slept < RestartPauseMs && !stopping(); slept += SupervisionPollMs)
                QThread::msleep(SupervisionPollMs);
            continue;
        }
        takeQueuedMessages();
        QThread::msleep(SupervisionPollMs);
    }
}

void THostScreenChannel::cleanUp()
{
    // Runs once, whether called by the destructor alone or again.
    if (fCleanedUp)
        return;
    fCleanedUp = true;
    fSession.deleteSessionMode(fMode.fId);
    // Both relays are interrupted before either is waited on, so they wind down together; the
    // worker is stopped last.
    if (fInput)
        fInput->requestInterruption();
    if (fOutput)
        fOutput->requestInterruption();
    if (fInput)
        fInput->wait();
    if (fOutput)
        fOutput->wait();
    if (fWorker) {
        fWorker->requestInterruption();
        fWorker->wait();
        fWorker.reset();
    }
}

// ---------------------------------------------------------------------------

void THostModule::transportScreen(TMySocketBase &aSocket, THostSession *aSession)
{
    // Nothing is written when there is no session.
    if (!aSession)
        return;
    // Past the limits the opening ends like a refused one.
    TScreenChannelSlot slot(aSession->fId);
    if (!slot.held())
        return;
    // The big-endian int32 1 then 0 accept the opening; a failed write ends the channel before any
    // worker starts.
    if (!aSocket.writeInt32(1, TByteOrder::Big) || !aSocket.writeInt32(0, TByteOrder::Big))
        return;
    THostScreenChannel channel(aSocket, *aSession);
    channel.run();
}
