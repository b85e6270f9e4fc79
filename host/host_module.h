#pragma once
// The service role.

#include <QObject>

class THostModule : public QObject
{
    Q_OBJECT
public:
    explicit THostModule(QObject *parent = nullptr) : QObject(parent) {}
    bool init();
};
