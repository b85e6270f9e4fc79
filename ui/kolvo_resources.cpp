#include "ui/kolvo_resources.h"

#include <QtGlobal>

void kolvoInitResources()
{
    // The collections are named after their .qrc files.
    Q_INIT_RESOURCE(res);
    Q_INIT_RESOURCE(lng_kolvo);
    Q_INIT_RESOURCE(lng_tervane);
}
