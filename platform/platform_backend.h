#pragma once
// The desktop back end of this process: X11 on $DISPLAY, unless a test put a
// fake one in place.

#include "platform/display_stream.h"
#include "platform/input_injector.h"

#include <QRect>

#include <memory>
#include <string>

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
    // Lets go of what injectors of ended processes left held or lent, as
    // their records in folder say. Nothing to do where input leaves no trace.
    virtual bool releaseLeftoverInput(const std::string &folder) { return true; }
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

// Where injectors made from now on keep the record of what they hold and
// lend: a folder only this user can enter (the runtime folder). Empty, as at
// start: no record is kept.
void setInputRecordFolder(const std::string &folder);
std::string inputRecordFolder();
// Lets go of exactly what injectors of ended (killed) processes left held
// down or lent on this display, never what anyone else holds; call before
// the first event. Injectors also do it when they connect.
bool releaseLeftoverInput();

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
