#pragma once

#include "CredentialPayload.h"
#include "ServiceRecord.h"
#include "meshkeeper/PlatformIntegration.h"
#include "tls/TcpClient.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>

class ViewerProcessMonitor;

// What every broker client of Courierd shares: the phones that advertise
// themselves, the paired host that Tessel chose, the credentials Tessel sent
// last, and the viewer processes Courierd started.
//
// It is also Courierd's TLS link: it listens on an IPv6 port the system
// picks, advertised as the service "invoke", and reads the frames its peers
// send (which change nothing). Links are released once closed, and at most
// maxLinks are open at a time.
class TcpServer : public QTcpServer
{
    Q_OBJECT
public:
    struct LinkLimits : TcpLinkTimeouts
    {
        int maxLinks = 16;
    };

    explicit TcpServer(Courierd::PlatformIntegration *platform, QObject *parent = nullptr);
    ~TcpServer() override;

    // Listens, gets the link's key material, advertises the link and starts
    // the browses; false when it cannot listen or has no key material.
    bool init();
    void setLinkLimits(const LinkLimits &limits) { m_limits = limits; }

    void setPairedHost(const QString &pin, const QString &vpkVersion, const QString &locale);
    ServiceRecord pairedHost() const { return m_pairedHost; }
    QString vpkVersion() const { return m_vpkVersion; }
    QString locale() const { return m_locale; }
    void setPairedHostAddress(const QHostAddress &address);

    void setNginxCredentials(const CredentialPayload &payload);
    CredentialPayload nginxCredentials() const { return m_nginxCredentials; }

    QList<ServiceRecord> collectRecords() const;

    // Starts a viewer for host with the viewer arguments; false when its
    // process could not be created.
    bool startViewerProcess(const ServiceRecord &host, const QJsonObject &arguments);
    QMap<int, ViewerProcessMonitor *> viewerMonitors() const { return m_viewerMonitors; }

    static QString incomingFolderPath();

signals:
    void pairedHostListChanged(const QList<ServiceRecord> &records);
    void pairedHostChanged();
    void nginxCredentialsChanged();

public slots:
    void onServiceUpdate();
    void processTerminated();
    // A frame from a peer of the TLS link: it has no effect.
    virtual void onMessageReceived(TcpClient &client, const QString &message, TcpMessageType type);

protected:
    void incomingConnection(qintptr descriptor) override;

protected slots:
    // Releases the closed link.
    virtual void onClientClosed(TcpClient &client);

private:
    void prepareIncomingFolder();
    void updatePairedHost(const QList<ServiceRecord> &records);
    bool recordsChanged(const QList<ServiceRecord> &records);
    void deleteViewerMonitors();

    Courierd::PlatformIntegration *m_platform;
    Courierd::PlatformIntegration::Registration *m_registration = nullptr;
    QPointer<ServiceBrowser> m_invokeBrowser;
    QPointer<ServiceBrowser> m_friendlyBrowser;
    ServiceRecord m_pairedHost;
    QString m_vpkVersion;
    QString m_locale;
    QByteArray m_certificatePem;
    QByteArray m_privateKeyPem;
    QMap<int, ViewerProcessMonitor *> m_viewerMonitors;
    CredentialPayload m_nginxCredentials;
    QMap<QString, QHostAddress> m_advertised;
    bool m_firstUpdate = true;
    LinkLimits m_limits;
    int m_openLinks = 0;
};
