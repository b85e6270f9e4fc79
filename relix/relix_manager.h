#pragma once
// The ID-server connection manager. Only its shell stands here for now: it
// exists before the application object and starts nothing on its own.

#include <QObject>
#include <QRecursiveMutex>

class TRelixManager : public QObject
{
    Q_OBJECT
public:
    TRelixManager() : QObject(nullptr) {}
    QRecursiveMutex fMutex;
};
