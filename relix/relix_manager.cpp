#include "relix/relix_manager.h"

#include <QMutexLocker>

TRelixManager::TRelixManager()
    : QObject(nullptr)
{
}

TRelixManager::TRelixManager(QObject *parent)
    : QObject(parent)
{
}

TRelixManager::~TRelixManager() = default;

void TRelixManager::setSettings(THostOptRelix &aSettings)
{
    QMutexLocker lock(&fMutex);
    fSettings.assign(aSettings);
}

void TRelixManager::startIdConnection()
{
    if (fFakeRelix)
        return;
    QMutexLocker lock(&fMutex);
    fStopping = false;
}

void TRelixManager::stopIdConnection()
{
    if (fFakeRelix)
        return;
    QMutexLocker lock(&fMutex);
    fStopping = true;
}

bool TRelixManager::getActive()
{
    return false;
}

bool TRelixManager::getEnabled()
{
    QMutexLocker lock(&fMutex);
    return fSettings.fUseRelix;
}

bool TRelixManager::getConnected()
{
    return false;
}

bool TRelixManager::getConnecting()
{
    return false;
}

QString TRelixManager::getRelix()
{
    QMutexLocker lock(&fMutex);
    return fSettings.fRelixId;
}

bool TRelixManager::putCheckIp(const QString &aKey, const QString &aValue)
{
    const QChar eq(QLatin1Char('='));
    if (aKey.isEmpty() || aValue.isEmpty() || aKey.contains(eq) || aValue.contains(eq))
        return false;
    const qint64 bytes = (qint64(aKey.size()) + aValue.size()) * qint64(sizeof(QChar));
    if (bytes > CheckIpMaxEntryBytes)
        return false;
    QMutexLocker lock(&fMutex);
    if (!fCheckIpMap.contains(aKey) && fCheckIpMap.size() >= CheckIpMaxEntries)
        return false;
    fCheckIpMap.insert(aKey, aValue);
    return true;
}

void TRelixManager::clearCheckIp()
{
    QMutexLocker lock(&fMutex);
    fCheckIpMap.clear();
}

QString TRelixManager::checkIpValue(const QString &aKey)
{
    QMutexLocker lock(&fMutex);
    return fCheckIpMap.value(aKey);
}

int TRelixManager::checkIpCount()
{
    QMutexLocker lock(&fMutex);
    return fCheckIpMap.size();
}
