// kolvo-host-password: the access password of this user's host until the
// agent panel shows it and the settings window can change it.
//   kolvo-host-password show   prints the stored access password
//   kolvo-host-password set    reads a new password from the first line of
//                              stdin and stores it (scrypt hash and the
//                              encrypted copy), through the settings lock
// It uses the same folders and store key (KOLVO_HOST_STORE_KEY) as the roles.

#include "common/global_const.h"
#include "common/my_encryption.h"
#include "host/records/host_opt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(GlobalConst::AppNameHost);
    {
        QByteArray key;
        QString error;
        if (!GlobalConst::storeKey(key, error)) {
            std::fprintf(stderr, "kolvo-host-password: %s\n", qPrintable(error));
            return 1;
        }
        TMyEncryption::initSimpleEncryption(TMyEncryption::Bytes(key.begin(), key.end()));
        key.fill('\0');
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString file = QDir(folder).filePath(THostOpt::OptionsFileName);
    const QString what = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (what == QLatin1String("show")) {
        THostOpt opt(file);
        opt.load();
        const QString password = opt.fSecurity.agentPwd();
        if (password.isEmpty()) {
            std::fprintf(stderr, "kolvo-host-password: no password stored in %s\n", qPrintable(file));
            return 1;
        }
        std::printf("%s\n", qPrintable(password));
        return 0;
    }
    if (what == QLatin1String("set")) {
        QTextStream in(stdin);
        const QString password = in.readLine();
        if (password.isEmpty()) {
            std::fprintf(stderr, "kolvo-host-password: the password is empty\n");
            return 1;
        }
        if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner |
                                                                         QFile::ExeOwner))
            return 1;
        THostOpt opt(file);
        const bool saved = opt.update([&] {
            opt.fSecurity.fPwdHash = THostOptSecurity::makePasswordHash(password);
            opt.fSecurity.setAgentPwd(password);
            opt.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, true);
        });
        if (!saved) {
            std::fprintf(stderr, "kolvo-host-password: cannot save %s\n", qPrintable(file));
            return 1;
        }
        std::printf("password stored in %s\n", qPrintable(file));
        return 0;
    }
    std::fputs("usage: kolvo-host-password show | set (the new password on stdin)\n", stderr);
    return 2;
}
