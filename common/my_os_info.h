#pragma once
// Operating-system record nested in every version record.

#include "common/my_xml_base.h"

class TMyOSInfo : public TMyXmlBase
{
public:
    // The host kind peers know this program as.
    static constexpr int HostClientOs = 4;
    static constexpr int WindowsClientOs = 1;

    TMyOSInfo();
    ~TMyOSInfo() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    // client_os 4 and the running kernel's major and minor release numbers.
    void getInfo();
    // client_os 1 with version 5.1 or 5.2.
    bool isWindowsXP();

    // Major and minor number of a kernel release text such as "6.1.0-13-amd64".
    // A major number that is missing or 0 becomes 1: peers turn zstd off for
    // an OS major version of 0.
    static void parseKernelRelease(const QString &release, int &major, int &minor);

    qint32 fClientOs = 0;
    qint32 fOsVersionMajor = 0;
    qint32 fOsVersionMinor = 0;
};
