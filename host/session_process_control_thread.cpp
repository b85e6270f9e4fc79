#include "host/session_process_control_thread.h"

#include "common/app_instance_thread.h"
#include "common/ipc_server.h"
#include "common/report.h"
#include "host/host_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>


TSessionProccessControlThread::TSessionProccessControlThread(QString ipcId)
    : QThread(nullptr), fIpcId(std::move(ipcId))
{
}

TSessionProccessControlThread::~TSessionProccessControlThread()
{
    requestInterruption();
    wait();
}

bool TSessionProccessControlThread::waitForProcessStarted(int aMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // A finished supervision has no worker any more, started or not.
        if (!isRunning() || isFinished())
            return false;
        if (fStarted)
            return true;
        if (aMs > 0 && t.elapsed() >= aMs)
            return false;
        QThread::msleep(StartedPollMs);
    }
}

void TSessionProccessControlThread::run()
{
    QString program = qEnvironmentVariable(WorkerExeVariable);
    if (program.isEmpty())
        program = QCoreApplication::applicationFilePath();
    {
        QProcess worker;
        // Like the agent panel, the worker speaks on the service's own stderr.
        worker.setProcessChannelMode(QProcess::ForwardedChannels);
        worker.start(program, {QStringLiteral("-work"), QStringLiteral("-ipc"), fIpcId});
        if (!worker.waitForStarted(StartWaitMs)) {
            kolvo::reportToUser(QStringLiteral("cannot start a worker: %1").arg(worker.errorString()));
            return;
        }
        fPid = worker.processId();
        // A stop request during the pause is noticed by the loop below.
        for (int slept = 0; slept < StartedDelayMs && !isInterruptionRequested(); slept += StartedPollMs)
            QThread::msleep(StartedPollMs);
        fStarted = true;
        bool stopping = false;
        for (;;) {
            if (worker.waitForFinished(FinishPollMs) || worker.state() == QProcess::NotRunning) {
                qCDebug(lcHost) << "TSessionProccessControlThread finished";
                break;
            }
            if (isInterruptionRequested() && !stopping) {
                stopping = true;
                worker.terminate();
                // A worker that ends at once is not waited for longer.
                if (!worker.waitForFinished(KillDelayMs))
                    worker.kill();
            }
        }
        fPid = 0;
    }
    // A killed worker cannot remove its own socket file.
    TIpcServer::removeEndpoint(TAppInstanceThread::processEndpointName(fIpcId));
}
