#pragma once
// The input thread with the platform's injector: mouse, keyboard and wheel
// records become desktop input events. The injector belongs to this thread:
// it is made in initContext and let go in unInitContext, after releasing
// every key and button it still holds, so that nothing the Viewer pressed
// stays down once the thread ends, however it ends.

#include "screen/input_translator.h"
#include "screen/screen_event.h"

#include <memory>

class TScreenEventMac : public TScreenEvent
{
public:
    using TScreenEvent::TScreenEvent;
    ~TScreenEventMac() override;

protected:
    bool initContext() override;
    bool unInitContext() override;
    void processInput(TMyInputEvent &event) override;

private:
    std::unique_ptr<kolvo::platform::InputInjector> fInjector;
    std::unique_ptr<kolvo::screen::InputTranslator> fTranslator;
};
