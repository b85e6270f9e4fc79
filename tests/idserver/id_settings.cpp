/*
 * Copies test ID-server settings into host options: the Relix switch and ID always, and only when
 * useEntry is set, one new server entry named "test" that becomes the selected server.
 */
#include "id_settings.h"

#include "host/records/host_opt.h"

namespace kolvo::test {

void applyIdSettings(THostOpt &aOpt, const IdSettings &aId)
{
    THostOptRelix &relix = aOpt.fRelixSettings;
    relix.fUseRelix = aId.useRelix;
    relix.fRelixId = aId.relixId;
    if (!aId.useEntry)
        return;
    auto *entry = new THostOptRelixServerEntity();
    entry->fHostName = QStringLiteral("test");
    entry->fHostAddress = aId.entryHost;
    entry->fPort = aId.entryPort;
    entry->fUsePin = aId.usePin;
    entry->fPin = aId.pin;
    relix.fServerList.append(entry);
    relix.fSelectedServerId = entry->fId;
}

} // namespace kolvo::test
