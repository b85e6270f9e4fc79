#pragma once
// A worker process of the built executable on a private Xvfb, for the tests
// that speak to the real thing: the test's own environment, a live global
// service marker so the worker does not quit by itself, and X pictures to
// compare frames with.

// GoogleTest and Qt before Xlib, whose macros clash with their names.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcessEnvironment>

#include "frame_checks.h"
#include "test_env.h"
#include "worker_peer.h"
#include "x11_client.h"
#include "xvfb_server.h"

#include "common/app_instance_thread.h"

#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>

namespace kolvo::test {

class WorkerProcessFixture : public ::testing::Test
{
protected:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;
    static constexpr int kWaitMs = 8000;

    void SetUp() override
    {
        // The screen path is tested on a display of its own, never skipped.
        ASSERT_TRUE(xvfb.start(kWidth, kHeight)) << "Xvfb did not start";
        env.applyToThisProcess();
        marker = std::make_unique<TAppInstanceThread>(TAppInstanceThread::Mutex_Kolvo_Global_Host_Agent, 70511);
        marker->start();
        ASSERT_TRUE(startWorker(QStringLiteral("77")));
    }

    void TearDown() override
    {
        worker.kill();
        stopMarker();
    }

    QProcessEnvironment workerEnvironment() const
    {
        QProcessEnvironment e = env.environment();
        e.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.displayName()));
        e.remove(QStringLiteral("XAUTHORITY"));
        return e;
    }

    bool startWorker(const QString &id)
    {
        path = WorkerPeer::endpointPath(env.runtimeDir(), id);
        if (!worker.start({QStringLiteral("-work"), QStringLiteral("-ipc"), id}, workerEnvironment()))
            return false;
        // Listening once kind 5 answers.
        QByteArray record;
        return waitFor([&] { return WorkerPeer::termSessionInfo(path, record); }, kWaitMs);
    }

    void stopMarker()
    {
        if (marker) {
            marker->requestInterruption();
            marker->wait();
            marker.reset();
        }
    }

    void paintPicture(X11Client &client) { ASSERT_TRUE(client.paintPattern(QSize(kWidth, kHeight))); }

    static QImage rootPicture(X11Client &client) { return client.picture(QSize(kWidth, kHeight)); }

    XvfbServer xvfb;
    IsolatedEnv env;
    std::unique_ptr<TAppInstanceThread> marker;
    RoleProcess worker;
    QString path;
};

} // namespace kolvo::test
