#pragma once
// The process-wide session table. Only its shell stands here for now.

#include <QRecursiveMutex>

class THostSessionManager
{
public:
    THostSessionManager() = default;
    QRecursiveMutex fMutex;
};
