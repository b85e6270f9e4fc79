// The Viewer's input records as the worker's input thread takes them (20
// bytes each, a short tail read as zeros), through the translator into the
// fake back end's injector. The first byte picks the display's size, the
// second how many milliseconds pass between records. Each record: only a
// mouse record wakes the capture; every mouse event lies at or right of and
// below the display's origin with a click count of at least one. Once the
// injector lets go, no button and no key stays held.

#include "fuzz_support.h"
#include "platform/fake_backend.h"
#include "platform/platform_backend.h"
#include "screen/input_event.h"
#include "screen/input_translator.h"

#include <iterator>
#include <map>

using namespace kolvo::platform;

namespace {

const QSize Sizes[] = {{1, 1}, {640, 480}, {1440, 900}, {3000, 2000}};

FakeBackend &fakeBackend()
{
    static std::shared_ptr<FakeBackend> b = [] {
        auto made = std::make_shared<FakeBackend>(640, 480);
        static ScopedBackend scope(made);
        return made;
    }();
    return *b;
}

} // namespace

KOLVO_FUZZ_APPLICATION

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    FakeBackend &b = fakeBackend();
    const QSize display = Sizes[data[0] % std::size(Sizes)];
    if (b.screen()->rect().size() != display)
        b.screen()->resize(display.width(), display.height());
    b.clearInputs();
    const qint64 step = data[1];
    const char *records = reinterpret_cast<const char *>(data + 2);
    const size_t length = size - 2;

    std::unique_ptr<InputInjector> injector = b.createInputInjector();
    qint64 now = 0;
    kolvo::screen::InputTranslator translator(*injector, [&] { return now; });
    for (size_t at = 0; at < length; at += TMyInputEvent::RecordSize) {
        const TMyInputEvent e = TMyInputEvent::fromBytes(records + at, length - at);
        now += step;
        const bool mouse = translator.processInput(e);
        kolvo::fuzz::require(mouse == (e.type == TMyInputEvent::TypeMouse));
    }
    injector->releaseAll();

    std::map<int, bool> keys;
    for (const InputRecord &input : b.inputs()) {
        if (input.kind == InputRecord::Kind::Mouse) {
            kolvo::fuzz::require(input.pos.x() >= 0 && input.pos.y() >= 0);
            kolvo::fuzz::require(input.clickCount >= 1);
        } else if (input.kind == InputRecord::Kind::Key) {
            keys[input.keyCode] = input.down;
        }
    }
    for (const auto &key : keys)
        kolvo::fuzz::require(!key.second);
    for (MouseButton button : {MouseButton::Left, MouseButton::Right, MouseButton::Center})
        kolvo::fuzz::require(!injector->isButtonDown(button));
    return 0;
}
