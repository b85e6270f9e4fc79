// A process that holds input down and then waits to be killed: Shift, the
// left button, and a typed character that had to borrow a spare keycode, all
// through an injector that records them in the given folder. Prints "held"
// once everything is down.
// Usage: kolvo-input-holder <display> <record folder>

#include "platform/platform_backend.h"
#include "platform/x11_backend.h"

#include <cstdio>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

using namespace kolvo::platform;

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <display> <record folder>\n", argv[0]);
        return 2;
    }
    // Never outlives the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    setInputRecordFolder(argv[2]);
    X11Options options;
    options.displayName = argv[1];
    X11Backend backend(options);
    auto injector = backend.createInputInjector();
    // Text first: typing lets go of held modifiers.
    injector->postText(u'\u0416', true); // Cyrillic Zhe: on no key of the test server
    injector->postKey(keycode::kShift, true, modifier::kShift);
    injector->postMouse(MouseEventType::LeftDown, QPoint(20, 20), MouseButton::Left, 1, modifier::kShift);
    if (!injector->isButtonDown(MouseButton::Left)) {
        std::fprintf(stderr, "the display took no input\n");
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
