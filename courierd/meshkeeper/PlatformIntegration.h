#pragma once

#include "ServiceRecord.h"

#include <QByteArray>
#include <QFuture>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

struct zel_p2p_peer_device;

namespace Courierd {
class ServiceBrowserPrivate;
class PlatformIntegrationPrivate;
} // namespace Courierd

// The phones that advertise one service type, as the connection manager's
// browse reports them. Reports arrive on the service library's thread; the
// signals go out from there.
class ServiceBrowser : public QObject
{
    Q_OBJECT
public:
    explicit ServiceBrowser(const QString &type, QObject *parent = nullptr);
    // Ends the browse; a report arriving meanwhile is dropped.
    ~ServiceBrowser() override;

    QString serviceType() const;
    // A copy in pin order.
    QList<ServiceRecord> records() const;
    bool isBrowsing() const;

    // True when the browse runs (already, or from now on).
    bool startBrowse();
    // Ends the browse and reports every known record removed.
    void stopBrowse();
    // Ends the browse of a connection manager that went away and keeps the
    // records, each to be seen again once the browse starts anew.
    void suspendBrowse();
    // Reports removed every record not seen since the browse was suspended.
    void dropUnseen();

    // One browse report, read from the library's record: a phone found or
    // changed (found true) or gone.
    void handleDiscovery(const ServiceRecord &record, bool found);

signals:
    void serviceAdded(const ServiceRecord &record);
    void serviceRemoved(const ServiceRecord &record);
    void serviceUpdated(const ServiceRecord &record);

private:
    friend class Courierd::ServiceBrowserPrivate;
    std::unique_ptr<Courierd::ServiceBrowserPrivate> d;
};

namespace Courierd {

// The clock of the reconnection attempts, a single-shot timer; tests put a
// clock of their own in.
class RetryClock : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start(int milliseconds) = 0;
    virtual void stop() = 0;

signals:
    void timeout();
};

// Courierd's link to the connection manager through its client library
// (ZelP2PServiceHelper): advertising the TLS link, the service browsers,
// the link's key material, paired phones' certificates and the peer-device
// refresh. When the connection manager goes away the library is initialised
// again at once (the bus starts the connection manager anew) and then every
// 5 s until that works; then the browses and the registrations are made
// again. The phones stay listed meanwhile: those not seen again within
// SettleInterval of the new browses, or all once an attempt failed, are
// taken off.
class PlatformIntegration : public QObject
{
    Q_OBJECT
public:
    static constexpr int RetryInterval = 5000;   // ms
    static constexpr int SettleInterval = 10000; // ms

    struct Registration
    {
        QString name;
        quint16 port = 0;
    };

    // Takes the library's callbacks; clock and settleClock (taken over: the
    // reconnection attempts, the phones seen again) default to QTimers.
    explicit PlatformIntegration(QObject *parent = nullptr, RetryClock *clock = nullptr,
                                 RetryClock *settleClock = nullptr);
    ~PlatformIntegration() override;

    // Initialises the service library; false when it cannot start.
    bool initialize();

    // Advertises a listening TCP port under the service name with the TXT
    // pairs txtvers=1 and protovers=2; null on failure.
    virtual Registration *registerService(const QString &name, quint16 port);
    // Forgets the registration (the service stays advertised until the
    // library is released).
    virtual void unregisterService(Registration *registration);
    // The existing browser of that type, or a new one that browses.
    ServiceBrowser *serviceBrowser(const QString &type);
    // A new certificate and private key (PEM) for the TLS link.
    virtual bool generateKeyMaterial(QByteArray &certificatePem, QByteArray &keyPem);
    // The PEM certificate of the paired phone that owns address.
    virtual bool deviceCertificateForAddress(const QHostAddress &address,
                                             QByteArray &certificatePem);
    // Asks the connection manager, in the background, to refresh the
    // account-linked peer devices.
    virtual void refreshPeerDevices();
    // The first IPv6 address in fd00::/8 on this computer; :: when none.
    virtual QHostAddress localUlaAddress() const;

signals:
    void meshkeeperDisconnected();
    void meshkeeperReconnected();

private slots:
    void handleDisconnection();
    void handleReconnection();
    void reinitialize();
    void dropUnseenPhones();

private:
    static void futureRefreshPeerDevices();
    static bool registerWithLibrary(const Registration &registration);

    std::unique_ptr<PlatformIntegrationPrivate> d;
    QMap<QString, QPointer<ServiceBrowser>> m_browsers;
    QFuture<void> m_refresh;
    QList<Registration *> m_registrations; // owned
    RetryClock *m_retryClock;
    RetryClock *m_settleClock;
};

} // namespace Courierd
