#pragma once
// Process-wide AES key table. Only the fixed-key registration that start-up
// needs stands here for now; the full table replaces it.

#include <QByteArray>

class TMyEncryption
{
public:
    static void initSimpleEncryption(const QByteArray &key)
    {
        fSimpleKey = key;
        fSimpleEncKeyHandle = 1;
    }
    static quint32 simpleEncKeyHandle() { return fSimpleEncKeyHandle; }

private:
    static inline QByteArray fSimpleKey;
    static inline quint32 fSimpleEncKeyHandle = 0;
};
