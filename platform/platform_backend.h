#pragma once
// The desktop back end of this process: X11 on $DISPLAY, unless a test put a
// fake one in place.

#include "platform/display_stream.h"
#include "platform/input_injector.h"

#include <QRect>

#include <memory>

namespace kolvo::platform {

enum class Permission { ScreenCapture, Accessibility };

class PlatformBackend
{
public:
    virtual ~PlatformBackend() = default;

    // The main display's bounds in pixels; empty when there is no display.
    virtual QRect mainDisplayBounds() = 0;
    // A stream of the main display, not yet started.
    virtual std::unique_ptr<DisplayStream> createDisplayStream(FrameHandler handler) = 0;
    // An injector for the calling thread.
    virtual std::unique_ptr<InputInjector> createInputInjector() = 0;
    // Whether this process may capture the screen, or inject input.
    virtual bool isPermitted(Permission permission) = 0;
};

// The back end in use.
std::shared_ptr<PlatformBackend> backend();

// Puts a back end in place for the lifetime of this object (tests).
class ScopedBackend
{
public:
    explicit ScopedBackend(std::shared_ptr<PlatformBackend> replacement);
    ~ScopedBackend();
    ScopedBackend(const ScopedBackend &) = delete;
    ScopedBackend &operator=(const ScopedBackend &) = delete;

private:
    std::shared_ptr<PlatformBackend> fPrevious;
};

// Shorthands on the back end in use.
QRect mainDisplayBounds();
std::unique_ptr<DisplayStream> createDisplayStream(FrameHandler handler);
std::unique_ptr<InputInjector> createInputInjector();

// Privacy permissions: granted where the back end can do the work, unless a
// test forced a denial.
bool isPermitted(Permission permission);
// There is no settings pane to open on X11; the request is only counted.
void openPermissionSettings(Permission permission);

// Test seam: forces a permission to read as denied (or clears that).
void setPermissionDeniedForTests(Permission permission, bool denied);
// How often openPermissionSettings was asked for the permission.
int permissionSettingsRequests(Permission permission);

} // namespace kolvo::platform
