#include "PlatformIntegration.h"

#include <QDebug>
#include <QNetworkInterface>

ServiceBrowser::ServiceBrowser(const QString &type, QObject *parent) : QObject(parent), m_type(type)
{
    qInfo().noquote() << QStringLiteral("Browsing for service %1").arg(type);
}

QList<ServiceRecord> ServiceBrowser::records() const
{
    QMutexLocker lock(&m_mutex);
    return m_records.values();
}

void ServiceBrowser::handleDiscovery(const ServiceRecord &record, bool found)
{
    QMutexLocker lock(&m_mutex);
    if (!found) {
        m_records.remove(record.pin);
        emit serviceRemoved(record);
        return;
    }
    const bool known = m_records.contains(record.pin);
    m_records.insert(record.pin, record);
    if (known)
        emit serviceUpdated(record);
    else
        emit serviceAdded(record);
}

namespace Courierd {

PlatformIntegration::PlatformIntegration(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<ServiceRecord>("ServiceRecord");
}

ServiceBrowser *PlatformIntegration::serviceBrowser(const QString &type)
{
    ServiceBrowser *&browser = m_browsers[type];
    if (!browser)
        browser = new ServiceBrowser(type, this);
    return browser;
}

bool PlatformIntegration::deviceCertificateForAddress(const QHostAddress &, QByteArray &)
{
    return false;
}

void PlatformIntegration::refreshPeerDevices()
{
    qDebug("[%s] no link to the connection manager, nothing to refresh",
           "PlatformIntegration::refreshPeerDevices");
}

QHostAddress PlatformIntegration::localUlaAddress() const
{
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() == QAbstractSocket::IPv6Protocol &&
                address.toIPv6Address()[0] == 0xFD)
                return QHostAddress(address.toIPv6Address());
        }
    }
    return QHostAddress(QIPv6Address{});
}

} // namespace Courierd
