#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>

// The current device's address, tokens and settings, carried from Tessel
// through the broker to every viewer.
class CredentialPayload
{
public:
    CredentialPayload();

    QString IP;
    QString token;
    QString ltoken;
    QString version;
    QString cert;
    QString locale;
    QString region;
    QJsonObject viewerState;
    int timeout = 0;
    bool clearCache = false;
    bool autoRenew = false;
    QStringList extensions;

    QJsonObject toJson() const;
    static void fromJson(const QJsonObject &obj, CredentialPayload &payload);

    bool operator==(const CredentialPayload &other) const;
};

Q_DECLARE_METATYPE(CredentialPayload)
