/*
 * Accepts TLS links on a port it announces as a service, follows the phones that two service
 * browsers see, and launches viewer processes. Every browser signal leads to onServiceUpdate(),
 * which rebuilds the merged record list, refreshes the paired host from it and announces the list
 * when it changed. Viewers are tracked in a map of monitors by id, from launch until their process
 * exits or the credentials are withdrawn. init() has to succeed before links or records arrive.
 */
#include "TcpServer.h"

#include "ViewerProcessMonitor.h"
#include "crypto/Certificates.h"

#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <memory>

#include <unistd.h>

TcpServer::TcpServer(Courierd::PlatformIntegration *platform, QObject *parent)
    : QTcpServer(parent), m_platform(platform)
{
    prepareIncomingFolder();
}

TcpServer::~TcpServer()
{
    m_certificatePem.fill('\0');
    m_privateKeyPem.fill('\0');
    m_platform->unregisterService(m_registration);
    m_registration = nullptr;
    delete m_invokeBrowser.data();
    delete m_friendlyBrowser.data();
    // The monitors are created with this server as parent; left to QObject's own cleanup they
    // would outlive the map that tracks them.
    deleteViewerMonitors();
}

QString TcpServer::incomingFolderPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
           QStringLiteral("/incoming");
}

// Whatever an earlier run left in the folder is thrown away. removeRecursively() deletes the
// folder itself too, so it is created again, along with any missing parent.
void TcpServer::prepareIncomingFolder()
{
    QDir incoming(incomingFolderPath());
    if (incoming.exists())
        incoming.removeRecursively();
    QDir().mkpath(incoming.path());
}

bool TcpServer::init()
{
    // Port 0 lets the system choose a free port. The number is known only after listen(), which is
    // why the service is registered further down.
    if (!listen(QHostAddress::AnyIPv6, 0)) {
        qDebug().noquote() << "Unable to start the server: " + errorString();
        return false;
    }
    qDebug() << "Bound on port " << serverPort();
    if (!m_platform->generateKeyMaterial(m_certificatePem, m_privateKeyPem)) {
        qDebug("failed to generate key material");
        return false;
    }
    m_registration = m_platform->registerService(QStringLiteral("invoke"), serverPort());

    m_invokeBrowser = m_platform->serviceBrowser(QStringLiteral("invoke"));
    m_friendlyBrowser = m_platform->serviceBrowser(QStringLiteral("friendly"));
    // The three signals share one slot because it reads the full record lists again and does not
    // depend on which change occurred.
    for (ServiceBrowser *browser : {m_invokeBrowser, m_friendlyBrowser}) {
        connect(browser, &ServiceBrowser::serviceAdded, this, &TcpServer::onServiceUpdate);
        connect(browser, &ServiceBrowser::serviceRemoved, this, &TcpServer::onServiceUpdate);
        connect(browser, &ServiceBrowser::serviceUpdated, this, &TcpServer::onServiceUpdate);
    }
    // Picks up records the browsers hold already, for which no signal would come, and makes the
    // first announcement even if there are none.
    onServiceUpdate();
    return true;
}

void TcpServer::incomingConnection(qintptr descriptor)
{
    // Qt hands over the bare descriptor here, so a refused link has to be closed by hand or the
    // descriptor would leak.
    if (m_openLinks >= m_limits.maxLinks) {
        qWarning("Refusing a TLS link: %d links are open", m_openLinks);
        ::close(int(descriptor));
        return;
    }
    auto *client = new TcpClient(this, m_platform);
    ++m_openLinks;
    // Connected before init(), so a link that ends during it, or is closed just below, is still
    // counted down again.
    connect(client, &TcpClient::closed, this, &TcpServer::onClientClosed);
    if (client->init(m_certificatePem, m_privateKeyPem, descriptor, m_limits))
        connect(client, &TcpClient::onMessageProcessed, this, &TcpServer::onMessageReceived);
    else
        client->close();
}

void TcpServer::onClientClosed(TcpClient &client)
{
    // Matches the increment in incomingConnection(). The client is still emitting its signal,
    // hence the delayed deletion.
    --m_openLinks;
    client.deleteLater();
}

void TcpServer::onMessageReceived(TcpClient &, const QString &, TcpMessageType) {}

QList<ServiceRecord> TcpServer::collectRecords() const
{
    // This computer announces the same service it browses for, so its own record can come back and
    // must not be listed as a phone.
    const QHostAddress own = m_platform->localUlaAddress();
    QMap<QString, ServiceRecord> kept;
    // The order decides which record wins. If pin A is seen by the invoke browser at one address
    // and by the friendly browser at another, the first is kept and the second ignored. The map
    // also returns the records sorted by pin, whatever order they were found in.
    for (ServiceBrowser *browser : {m_invokeBrowser, m_friendlyBrowser}) {
        if (!browser)
            continue;
        for (const ServiceRecord &record : browser->records()) {
            if (record.address != own && !kept.contains(record.pin))
                kept.insert(record.pin, record);
        }
    }
    return kept.values();
}

void TcpServer::onServiceUpdate()
{
    const QList<ServiceRecord> records = collectRecords();
    qDebug() << "Number of records is " << records.size();
    // Done before the signal below, so receivers that look at the paired host find its new
    // address.
    updatePairedHost(records);
    // The first update is advertised whatever it holds, and what it held is
    // remembered too: a phone there from the start that leaves is a change.
    const bool changed = recordsChanged(records);
    if (m_firstUpdate || changed) {
        qDebug("advertising update...");
        emit pairedHostListChanged(records);
        m_firstUpdate = false;
    }
}

// Compares pins and addresses only; a new name, version or port alone is no change. It also
// replaces the remembered list, so a second call with the same records returns false.
bool TcpServer::recordsChanged(const QList<ServiceRecord> &records)
{
    QMap<QString, QHostAddress> previous = m_advertised;
    m_advertised.clear();
    bool changed = false;
    for (const ServiceRecord &record : records) {
        m_advertised.insert(record.pin, record.address);
        if (previous.contains(record.pin)) {
            if (previous.value(record.pin) != record.address)
                changed = true;
            // Pins seen again are struck off, so what remains at the end are phones that left.
            // From {A, B} to {A, C}: A is struck off, C is new, and B remains.
            previous.remove(record.pin);
        } else {
            changed = true;
        }
    }
    return changed || !previous.isEmpty();
}

void TcpServer::updatePairedHost(const QList<ServiceRecord> &records)
{
    // An empty pin means no host is paired.
    if (m_pairedHost.pin.isEmpty())
        return;
    for (const ServiceRecord &record : records) {
        // If no record has the paired pin, the loop ends without a change, so a phone that drops
        // out of the browse keeps its last known address.
        if (record.pin != m_pairedHost.pin)
            continue;
        const bool moved = record.address != m_pairedHost.address;
        m_pairedHost = record;
        if (moved)
            qDebug("[%s] service record updated with, new ipv6: %s", "TcpServer::updatePairedHost",
                   qUtf8Printable(record.address.toString()));
        return;
    }
}

void TcpServer::setPairedHost(const QString &pin, const QString &vpkVersion, const QString &locale)
{
    if (pin.isEmpty())
        return;
    // Stays an empty record when no browse result has the pin; the signal is sent in that case
    // too.
    ServiceRecord host;
    for (const ServiceRecord &record : collectRecords()) {
        if (record.pin == pin) {
            host = record;
            break;
        }
    }
    qDebug().noquote() << "Paired Host is now " + host.address.toString() + " port " +
                              QString::number(host.port);
    m_pairedHost = host;
    m_vpkVersion = vpkVersion;
    m_locale = locale;
    emit pairedHostChanged();
}

void TcpServer::setPairedHostAddress(const QHostAddress &address)
{
    // Holds until the next browse update that contains the paired pin, which replaces the whole
    // record.
    m_pairedHost.address = address;
}

void TcpServer::setNginxCredentials(const CredentialPayload &payload)
{
    m_nginxCredentials = payload;
    // An empty token withdraws the credentials, and the viewer monitors go with them, before the
    // change is announced.
    if (payload.token.isEmpty())
        deleteViewerMonitors();
    emit nginxCredentialsChanged();
}

void TcpServer::deleteViewerMonitors()
{
    const QMap<int, ViewerProcessMonitor *> monitors = m_viewerMonitors;
    // The map is emptied before the monitors are deleted, so code that runs during a deletion
    // cannot find one half gone.
    m_viewerMonitors.clear();
    qDeleteAll(monitors);
}

bool TcpServer::startViewerProcess(const ServiceRecord &host, const QJsonObject &arguments)
{
    qDebug().noquote() << "Launching new viewer process with args: " +
                              QString::fromUtf8(
                                  QJsonDocument(arguments).toJson(QJsonDocument::Compact));
    int id;
    // Draws from 0 to 32767 until the id is not held by a running viewer.
    do {
        id = QRandomGenerator::global()->bounded(32768);
    } while (m_viewerMonitors.contains(id));

    QJsonObject viewerArguments = arguments;
    viewerArguments.insert(
        QStringLiteral("host-address"),
        QStringLiteral("%1://[%2]:2708/").arg(QStringLiteral("https"), host.address.toString()));
    auto *monitor = new ViewerProcessMonitor(id, viewerArguments, this);
    QByteArray pem;
    if (!host.address.isNull() && m_platform->deviceCertificateForAddress(host.address, pem)) {
        const std::unique_ptr<X509Certificate> certificate(X509Certificate::fromPem(pem));
        if (certificate)
            monitor->setPhoneKeySha256(certificate->publicKeySha256());
    }
    connect(monitor, &ViewerProcessMonitor::processExited, this, &TcpServer::processTerminated);
    // Entered in the map and connected before start(), so a process that exits at once is still
    // found and cleaned up.
    m_viewerMonitors.insert(id, monitor);
    return monitor->start();
}

void TcpServer::processTerminated()
{
    auto *monitor = qobject_cast<ViewerProcessMonitor *>(sender());
    if (!monitor)
        return;
    // Compares the pointer and not just the id, since the id may be gone from the map or have been
    // drawn again for another monitor, whose entry must stay.
    if (m_viewerMonitors.value(monitor->id()) == monitor)
        m_viewerMonitors.remove(monitor->id());
    monitor->deleteLater();
}
