#pragma once
// Constants of the build, shared by every role of the one executable.

#include <QByteArray>
#include <QString>

class GlobalConst
{
    static QByteArray buildSimpleCryptKey();

public:
    static inline const QString VersionText = QStringLiteral("1.0.19.q");
    static inline const QString sTrue = QStringLiteral("true");
    static inline const QString sFalse = QStringLiteral("false");
    // The built-in store key (32 bytes); see storeKey() for the value in force.
    static inline const QByteArray SimpleCryptKey = buildSimpleCryptKey();
    static inline const QString R_AUTH_TEST_PHRASE = QStringLiteral("harbor_kettle");
    static inline const QString ProductName = QStringLiteral("Kolvo");
    static inline const QString VerAbbr = QStringLiteral("Kolvo");
    // Nothing leaves this machine unless the user enters an ID server.
    static inline const QString IdServerAddress = QStringLiteral("localhost");
    static inline const QString AppNameHost = QStringLiteral("Kolvo Host");
    static inline const QString EulaResPath = QStringLiteral(":/other/other/eula_kolvo.txt");

    // Environment variable that replaces the built-in store key.
    static inline const char *const StoreKeyVariable = "KOLVO_HOST_STORE_KEY";

    // The key that protects the stored access password: KOLVO_HOST_STORE_KEY
    // (64 hexadecimal digits) when set, else SimpleCryptKey. A set but
    // malformed value yields false and a message for the user (never the value).
    static bool storeKey(QByteArray &key, QString &error);
};
