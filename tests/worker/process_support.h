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

    // A window over the whole screen painted with a picture that changes
    // everywhere, so a blank or shifted decode cannot pass.
    void paintPicture(X11Client &client)
    {
        ASSERT_TRUE(client.showWindow(QRect(0, 0, kWidth, kHeight), 0x000000));
        Display *d = client.display();
        const int screen = DefaultScreen(d);
        XImage *image = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, 0,
                                     static_cast<char *>(std::malloc(size_t(kWidth) * kHeight * 4)), kWidth,
                                     kHeight, 32, 0);
        ASSERT_NE(image, nullptr);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                XPutPixel(image, x, y,
                          (unsigned long)(((x * 255 / kWidth) << 16) | ((y * 255 / kHeight) << 8)
                                          | (((x / 32 + y / 32) % 2) ? 0xC0 : 0x30)));
        GC gc = XCreateGC(d, client.window(), 0, nullptr);
        XPutImage(d, client.window(), gc, image, 0, 0, 0, 0, unsigned(kWidth), unsigned(kHeight));
        XFreeGC(d, gc);
        XDestroyImage(image);
        XSync(d, False);
    }

    // The X server's picture of the whole screen.
    static QImage rootPicture(X11Client &client)
    {
        Display *d = client.display();
        XImage *image = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(kWidth), unsigned(kHeight), AllPlanes,
                                  ZPixmap);
        QImage out(kWidth, kHeight, QImage::Format_RGB32);
        if (!image)
            return out;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                out.setPixel(x, y, 0xff000000u | (uint32_t(XGetPixel(image, x, y)) & 0xffffffu));
        XDestroyImage(image);
        return out;
    }

    XvfbServer xvfb;
    IsolatedEnv env;
    std::unique_ptr<TAppInstanceThread> marker;
    RoleProcess worker;
    QString path;
};

} // namespace kolvo::test
