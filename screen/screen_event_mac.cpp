#include "screen/screen_event_mac.h"

#include "platform/platform_backend.h"
#include "screen/screen_log.h"

TScreenEventMac::~TScreenEventMac()
{
    stopAndWait();
}

bool TScreenEventMac::initContext()
{
    // What a killed worker left held must be let go before this thread's
    // first event, or a stuck Shift would change what the Viewer types.
    kolvo::screen::prepareInputInjection();
    fInjector = kolvo::platform::createInputInjector();
    if (!fInjector) {
        qCDebug(lcScreen) << "no input injector: input records are dropped";
        return false;
    }
    fTranslator = std::make_unique<kolvo::screen::InputTranslator>(*fInjector);
    return true;
}

bool TScreenEventMac::unInitContext()
{
    fTranslator.reset();
    if (fInjector) {
        fInjector->releaseAll();
        fInjector.reset();
    }
    return true;
}

void TScreenEventMac::processInput(TMyInputEvent &event)
{
    if (fTranslator && fTranslator->processInput(event))
        releaseCaptureSignal();
}

std::shared_ptr<TScreenEvent> createScreenEvent(TVersion &version, std::shared_ptr<TScreenCapture> capture,
                                                TMsgManager<TMyMessage> &dataQueue,
                                                TMsgManager<TMyMessage> &msgQueue)
{
    return std::make_shared<TScreenEventMac>(version, std::move(capture), dataQueue, msgQueue);
}
