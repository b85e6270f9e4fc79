#pragma once
// The X11 back end: XDamage and XFixes say what changed, XShm (or plain
// image requests) read the pixels, XTest posts input. Every thread that uses
// it gets a connection of its own.

#include "platform/platform_backend.h"

#include <string>

namespace kolvo::platform {

struct X11Options
{
    // Empty: $DISPLAY.
    std::string displayName;
    // Off forces plain image requests (servers without shared memory).
    bool allowSharedMemory = true;
};

class X11Backend final : public PlatformBackend
{
public:
    explicit X11Backend(X11Options options = {});

    QRect mainDisplayBounds() override;
    std::unique_ptr<DisplayStream> createDisplayStream(FrameHandler handler) override;
    std::unique_ptr<InputInjector> createInputInjector() override;
    bool isPermitted(Permission permission) override;
    bool releaseLeftoverInput(const std::string &folder) override;

private:
    X11Options fOptions;
};

} // namespace kolvo::platform
