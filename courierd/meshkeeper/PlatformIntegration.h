#pragma once

#include "ServiceRecord.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

// The phones that advertise one service type, as the connection manager's
// browse reports them.
class ServiceBrowser : public QObject
{
    Q_OBJECT
public:
    explicit ServiceBrowser(const QString &type, QObject *parent = nullptr);

    QString serviceType() const { return m_type; }
    // A copy in pin order.
    QList<ServiceRecord> records() const;

    // One browse report: a phone found or changed (found true) or gone.
    void handleDiscovery(const ServiceRecord &record, bool found);

signals:
    void serviceAdded(const ServiceRecord &record);
    void serviceRemoved(const ServiceRecord &record);
    void serviceUpdated(const ServiceRecord &record);

private:
    QString m_type;
    mutable QRecursiveMutex m_mutex;
    QMap<QString, ServiceRecord> m_records;
};

namespace Courierd {

// Courierd's link to the connection manager: paired phones' certificates, the
// peer-device refresh, the service browsers and this computer's ULA address.
//
// The link itself (ZelP2PServiceHelper: initialisation, browse callbacks,
// service registration, reconnection) is not built yet: until it is, no phone
// certificate is known, the refresh only logs, and the browsers stay empty
// unless their owner feeds them.
class PlatformIntegration : public QObject
{
    Q_OBJECT
public:
    explicit PlatformIntegration(QObject *parent = nullptr);

    // The existing browser of that type, or a new one.
    ServiceBrowser *serviceBrowser(const QString &type);
    // The PEM certificate of the paired phone that owns address.
    virtual bool deviceCertificateForAddress(const QHostAddress &address,
                                             QByteArray &certificatePem);
    // Asks the connection manager to refresh the account-linked peer devices.
    virtual void refreshPeerDevices();
    // The first IPv6 address in fd00::/8 on this computer; :: when none.
    virtual QHostAddress localUlaAddress() const;

private:
    QMap<QString, ServiceBrowser *> m_browsers;
};

} // namespace Courierd
