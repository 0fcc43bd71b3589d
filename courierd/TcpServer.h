#pragma once

#include "CredentialPayload.h"
#include "ServiceRecord.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QTcpServer>

class ServiceBrowser;
class ViewerProcessMonitor;
namespace Courierd {
class PlatformIntegration;
}

// What every broker client of Courierd shares: the phones that advertise
// themselves, the paired host that Tessel chose, the credentials Tessel sent
// last, and the viewer processes Courierd started.
//
// The TLS link that this object also serves (listening, key material, the
// "invoke" registration) is not built yet; init() starts the browses only.
class TcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TcpServer(Courierd::PlatformIntegration *platform, QObject *parent = nullptr);
    ~TcpServer() override;

    bool init();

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

private:
    void prepareIncomingFolder();
    void updatePairedHost(const QList<ServiceRecord> &records);
    bool recordsChanged(const QList<ServiceRecord> &records);
    void deleteViewerMonitors();

    Courierd::PlatformIntegration *m_platform;
    ServiceBrowser *m_invokeBrowser = nullptr;
    ServiceBrowser *m_friendlyBrowser = nullptr;
    ServiceRecord m_pairedHost;
    QString m_vpkVersion;
    QString m_locale;
    QByteArray m_certificatePem;
    QByteArray m_privateKeyPem;
    QMap<int, ViewerProcessMonitor *> m_viewerMonitors;
    CredentialPayload m_nginxCredentials;
    QMap<QString, QHostAddress> m_advertised;
    bool m_firstUpdate = true;
};
