// Test helper: exercises the settings file from a separate process.
//   settings_file_tool spin <file>          saves forever; "ready" after the first save
//   settings_file_tool bump <file> x|y <n>  n updates, each adding 1 to one panel field
#include "host/records/host_opt.h"

#include <cstdio>
#include <cstring>

namespace {

// A certificate field large enough that a save takes a while, stamped with
// the same counter as the port so a reader can tell one save from a mix.
QByteArray stampedBlob(int counter)
{
    QByteArray blob(256 * 1024, char('a' + counter % 26));
    const QByteArray stamp = QByteArray::number(counter);
    blob.replace(0, stamp.size(), stamp);
    blob.replace(blob.size() - stamp.size(), stamp.size(), stamp);
    return blob;
}

int spin(const QString &file)
{
    THostOpt opt(file);
    for (int i = 0;; ++i) {
        const int counter = i % 60000 + 1;
        opt.fGeneral.fPort = counter;
        opt.fCertificate.fCertificate = stampedBlob(counter);
        if (!opt.save(true)) {
            std::fprintf(stderr, "save failed\n");
            return 1;
        }
        if (i == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}

int bump(const QString &file, const char *field, int count)
{
    const bool x = std::strcmp(field, "x") == 0;
    for (int i = 0; i < count; ++i) {
        THostOpt opt(file);
        const bool ok = opt.update([&] {
            if (x)
                ++opt.fGeneral.fNotificationPanel.fNotificationPanelX;
            else
                ++opt.fGeneral.fNotificationPanel.fNotificationPanelY;
        });
        if (!ok) {
            std::fprintf(stderr, "update failed\n");
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "spin") == 0)
        return spin(QString::fromLocal8Bit(argv[2]));
    if (argc >= 5 && std::strcmp(argv[1], "bump") == 0)
        return bump(QString::fromLocal8Bit(argv[2]), argv[3], std::atoi(argv[4]));
    std::fprintf(stderr, "usage: settings_file_tool spin <file> | bump <file> x|y <n>\n");
    return 2;
}
