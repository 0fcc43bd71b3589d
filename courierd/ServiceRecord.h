#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

// One phone as a DNS-SD browse sees it.
struct ServiceRecord
{
    QString pin;
    QString serviceName;
    QString name;
    QString version;
    QHostAddress address;
    quint16 port = 0;

    // True for a record that came from a browse.
    bool isValid() const { return !serviceName.isEmpty(); }

    // {"IP", "Name", "Pin", "Version"} as the broker sends it to its clients.
    QJsonObject toJson() const
    {
        return QJsonObject{{QStringLiteral("IP"), address.toString()},
                           {QStringLiteral("Name"), name},
                           {QStringLiteral("Pin"), pin},
                           {QStringLiteral("Version"), version}};
    }
};

Q_DECLARE_METATYPE(ServiceRecord)
