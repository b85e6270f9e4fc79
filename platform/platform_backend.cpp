/*
 * Keeps the process-wide back end behind a mutex, creating an X11 back end on first use, and lets
 * a ScopedBackend swap another one in and restore the previous one when it is destroyed. Each
 * shorthand fetches the current back end under the lock, and the shared pointer keeps that back
 * end alive for the rest of the call even if a swap happens meanwhile. The record folder, the
 * forced denials and the settings counters live here rather than in a back end, so they survive a
 * swap.
 */
#include "platform/platform_backend.h"

#include "platform/x11_backend.h"

#include <atomic>
#include <mutex>

namespace kolvo::platform {

namespace {

std::mutex gBackendMutex;
std::shared_ptr<PlatformBackend> gBackend;

std::mutex gRecordFolderMutex;
std::string gRecordFolder;

// Indexed through indexOf: slot 0 is ScreenCapture, slot 1 Accessibility.
std::atomic<bool> gDenied[2];
std::atomic<int> gSettingsRequests[2];

int indexOf(Permission permission)
{
    // Every value other than ScreenCapture lands in slot 1.
    return permission == Permission::ScreenCapture ? 0 : 1;
}

} // namespace

std::shared_ptr<PlatformBackend> backend()
{
    std::lock_guard<std::mutex> lock(gBackendMutex);
    if (!gBackend)
        gBackend = std::make_shared<X11Backend>();
    return gBackend;
}

ScopedBackend::ScopedBackend(std::shared_ptr<PlatformBackend> replacement)
{
    std::lock_guard<std::mutex> lock(gBackendMutex);
    // fPrevious is null when backend() was never called; restoring null makes the next backend()
    // build a fresh X11 back end.
    fPrevious = std::move(gBackend);
    gBackend = std::move(replacement);
}

ScopedBackend::~ScopedBackend()
{
    std::lock_guard<std::mutex> lock(gBackendMutex);
    gBackend = std::move(fPrevious);
}

QRect mainDisplayBounds()
{
    return backend()->mainDisplayBounds();
}

std::unique_ptr<DisplayStream> createDisplayStream(FrameHandler handler)
{
    return backend()->createDisplayStream(std::move(handler));
}

std::unique_ptr<InputInjector> createInputInjector()
{
    return backend()->createInputInjector();
}

void setInputRecordFolder(const std::string &folder)
{
    std::lock_guard<std::mutex> lock(gRecordFolderMutex);
    gRecordFolder = folder;
}

std::string inputRecordFolder()
{
    std::lock_guard<std::mutex> lock(gRecordFolderMutex);
    return gRecordFolder;
}

bool releaseLeftoverInput()
{
    const std::string folder = inputRecordFolder();
    // An empty folder means no records were kept, so there is nothing to release; this reports
    // success without asking the back end.
    return folder.empty() || backend()->releaseLeftoverInput(folder);
}

bool isPermitted(Permission permission)
{
    // A forced denial wins without asking the back end.
    if (gDenied[indexOf(permission)].load())
        return false;
    return backend()->isPermitted(permission);
}

void openPermissionSettings(Permission permission)
{
    ++gSettingsRequests[indexOf(permission)];
}

void setPermissionDeniedForTests(Permission permission, bool denied)
{
    gDenied[indexOf(permission)] = denied;
}

int permissionSettingsRequests(Permission permission)
{
    return gSettingsRequests[indexOf(permission)].load();
}

} // namespace kolvo::platform
