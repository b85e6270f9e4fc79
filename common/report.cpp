#include "common/report.h"

#include <cstdio>

namespace kolvo {

void reportToUser(const QString &aText)
{
    // One write per line, so that lines of several roles sharing a stderr
    // do not interleave.
    const QByteArray line = QByteArray(ReportPrefix) + ": " + aText.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace kolvo
