#pragma once
// Identity and version record of this build. Only what start-up needs stands
// here for now; the full record replaces it.

#include <QtGlobal>

class TVersion
{
public:
    static TVersion &current()
    {
        static TVersion record;
        return record;
    }
    void setKind(qint32 kind) { fKind = kind; }
    void setModule(qint32 module) { fModule = module; }
    qint32 kind() const { return fKind; }
    qint32 module() const { return fModule; }

private:
    qint32 fKind = 0;
    qint32 fModule = 0;
};
