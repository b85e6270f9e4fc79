#pragma once
// ID-server settings that the tests and benchmarks store for the service:
// the Relix ID and either a selected server entry or the default server.

#include <QString>

class THostOpt;

namespace kolvo::test {

struct IdSettings
{
    bool useRelix = true;
    QString relixId = QStringLiteral("123456789014");
    bool useEntry = true; // false: the default server ("localhost")
    QString entryHost = QStringLiteral("127.0.0.1");
    int entryPort = 0;
    bool usePin = false;
    QString pin;
};

void applyIdSettings(THostOpt &aOpt, const IdSettings &aId);

} // namespace kolvo::test
