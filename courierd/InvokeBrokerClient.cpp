/*
 * Serves one peer connection: incoming commands are checked against the kind of sender, then
 * carried out on the TCP server, the platform integration, the browser monitor or the invoke
 * server. Many results do not come back as direct replies; a handler changes a shared object, and
 * that object's signal reaches the slots of the connected clients, which push the news to their
 * own peers. A viewer launch spans two connections: Tessel's client reserves an id and starts the
 * process, and the viewer's client later confirms that id and reports to the launcher. The browser
 * monitor may be null, and the handlers that use it then do nothing.
 */
#include "InvokeBrokerClient.h"

#include "BrowserProcessMonitor.h"
#include "ChildProcess.h"
#include "CommonSettings.h"
#include "CredentialPayload.h"
#include "InvokeServer.h"
#include "LocalClientHelper.h"
#include "TcpServer.h"
#include "UserFiles.h"
#include "meshkeeper/PlatformIntegration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrl>

namespace {

// These two keys appear on both sides of a launch: in the viewer's arguments and in the
// confirmation that is matched against them.
const QString kProxyClientId = QStringLiteral("proxy-client-id");
const QString kLaunchedBy = QStringLiteral("launched-by-proxy-client-id");

// Client ids travel as JSON numbers; the broker truncates them.
int idOf(const QJsonValue &value)
{
    const double number = value.toDouble(0);
    // A value that is not a number reads as 0, and the negated test also turns NaN away.
    // Converting a double outside int's range is undefined in C++, so such ids become 0: 7.9 gives
    // 7, the text "7" gives 0 and 2147483648 gives 0.
    if (!(number > -2147483648.0 && number < 2147483648.0))
        return 0;
    return int(number);
}

// PEM text up to its first zero byte.
QString pemText(const QByteArray &pem)
{
    const int end = pem.indexOf('\0');
    return QString::fromUtf8(end < 0 ? pem : pem.left(end));
}

} // namespace

InvokeBrokerClient::InvokeBrokerClient(LocalSocket *socket, InvokeServer *invokeServer,
                                       TcpServer *tcpServer,
                                       Courierd::PlatformIntegration *platform,
                                       BrowserProcessMonitor *browser, QObject *parent)
    : InvokeClient(new LocalClientHelper(socket), parent), m_invokeServer(invokeServer),
      m_tcpServer(tcpServer), m_platform(platform), m_browserMonitor(browser)
{
    // This id is provisional for a viewer, which swaps it for its reserved one when it confirms
    // its launch.
    setClientId(m_invokeServer->nextClientId());
    setMaxFrameSize(InvokeServer::MaxDocumentBytes);
    setMaxWriteBacklog(InvokeServer::MaxWriteBacklogBytes);
    setBufferBudget(m_invokeServer->bufferBudget());
    connect(this, &InvokeClient::commandReceived, this, &InvokeBrokerClient::handleCommand);
    connect(m_tcpServer, &TcpServer::pairedHostChanged, this,
            &InvokeBrokerClient::pairedHostChanged);
    connect(m_tcpServer, &TcpServer::pairedHostListChanged, this,
            &InvokeBrokerClient::pairedHostListChanged);
    connect(m_tcpServer, &TcpServer::nginxCredentialsChanged, this,
            &InvokeBrokerClient::nginxCredentialsChanged);
    connect(m_invokeServer, &InvokeServer::clientRemoved, this, &InvokeBrokerClient::clientRemoved);
    if (m_browserMonitor) {
        connect(m_browserMonitor, &BrowserProcessMonitor::activeChanged, this,
                &InvokeBrokerClient::browserActiveChanged);
        connect(m_browserMonitor, &BrowserProcessMonitor::launchFailed, this,
                &InvokeBrokerClient::browserLaunchFailed);
    }

    // A new peer learns the known hosts without asking. An empty list is not pushed here, whereas
    // an explicit request is answered even when the list is empty.
    const QList<ServiceRecord> records = m_tcpServer->collectRecords();
    if (!records.isEmpty())
        pairedHostListChanged(records);
}

// Gives the permitted senders as a bit mask, which handleCommand tests against the one bit of its
// own peer. A viewer (2) sending the launch command (1) gives 2 & 1 = 0 and is refused, while 2 &
// 3 = 2 passes. The default lets both kinds through, so a command meant for one kind has to be
// listed in a case of its own.
InvokeBrokerClient::SenderKind InvokeBrokerClient::allowedSenders(InvokeClient::InvokeMessageId id)
{
    switch (id) {
    case INVOKE_CMD_LAUNCH_APP:
    case INVOKE_CMD_SET_CURRENT_DEVICE:
    case INVOKE_CMD_NGINX_CREDS:
    case INVOKE_CMD_REFRESH_PEER_DEVICES:
    case INVOKE_CMD_HELLO:
        return TesselSender;
    case INVOKE_CMD_LAUNCH_APP_CONFIRMATION:
    case INVOKE_CMD_NGINX_CREDS_REQUEST:
    case INVOKE_CMD_VIEWER_CACHE_CLEARED:
    case INVOKE_CMD_SET_SETTINGS:
    case INVOKE_CMD_SET_AUTOSTART:
    case INVOKE_CMD_MOVE_FILE:
    case INVOKE_CMD_BROWSER_START:
    case INVOKE_CMD_BROWSER_STOP:
    case INVOKE_CMD_BROWSER_OPEN_URL:
        return ViewerSender;
    default:
        // App messages, the paired-host list, the desktop certificate, the
        // workspace flag; and the ids nobody handles (logged as such).
        return AnySender;
    }
}

void InvokeBrokerClient::setLaunchReservation(int reservedClientId, int launcherClientId)
{
    m_reservedClientId = reservedClientId;
    m_launcherClientId = launcherClientId;
}

void InvokeBrokerClient::handleCommand(InvokeClient::InvokeMessageId id, const QJsonObject &command)
{
    const SenderKind sender = isViewer() ? ViewerSender : TesselSender;
    if (!(allowedSenders(id) & sender)) {
        qWarning("[%s] refused command %d from %s client %d", "InvokeBrokerClient::handleCommand",
                 int(id), isViewer() ? "viewer" : "Tessel", clientId());
        return;
    }
    switch (id) {
    case INVOKE_CMD_LAUNCH_APP:
        handleLaunchApp(command);
        break;
    case INVOKE_CMD_LAUNCH_APP_CONFIRMATION:
        handleLaunchAppConfirmation(command);
        break;
    case INVOKE_CMD_APP_MESSAGE:
        handleAppMessage(command);
        break;
    case INVOKE_CMD_PAIRED_HOST_LIST:
        handlePairedHostListRequest();
        break;
    case INVOKE_CMD_SET_CURRENT_DEVICE:
        handleSetCurrentDevice(command);
        break;
    case INVOKE_CMD_NGINX_CREDS:
        handleNginxCredentials(command);
        break;
    case INVOKE_CMD_NGINX_CREDS_REQUEST:
        handleNginxCredentialsRequest();
        break;
    case INVOKE_CMD_REFRESH_PEER_DEVICES:
        handleRefreshPeerDevices();
        break;
    case INVOKE_CMD_VIEWER_CACHE_CLEARED:
        handleViewerCacheCleared(command);
        break;
    case INVOKE_CMD_GET_DEVEDAZ_CERT:
        handleGetDevedazCert();
        break;
    case INVOKE_CMD_SET_SETTINGS:
        handleSetSettings(command);
        break;
    case INVOKE_CMD_SET_AUTOSTART:
        handleSetAutostart(command);
        break;
    case INVOKE_CMD_WORKSPACE_UNLOCKED:
        handleWorkspaceUnlocked(command);
        break;
    case INVOKE_CMD_MOVE_FILE:
        handleMoveFile(command);
        break;
    case INVOKE_CMD_BROWSER_START:
        handleStartBrowser(command);
        break;
    case INVOKE_CMD_BROWSER_STOP:
        handleStopBrowser();
        break;
    case INVOKE_CMD_HELLO:
        handleHello(command);
        break;
    case INVOKE_CMD_BROWSER_OPEN_URL:
        handleOpenUrl(command);
        break;
    default:
        // Virtual, so that a viewer's client can add the shell launch. On a Tessel connection the
        // same id ends in the base version, which only logs it.
        handleCommandEx(id, command);
        break;
    }
}

void InvokeBrokerClient::handleCommandEx(InvokeClient::InvokeMessageId id, const QJsonObject &)
{
    qWarning() << "InvokeBrokerClient Received Unsupported command: " << int(id);
}

void InvokeBrokerClientEx::handleCommandEx(InvokeClient::InvokeMessageId id,
                                           const QJsonObject &command)
{
    if (id == INVOKE_CMD_SHELL_LAUNCH) {
        openShellUrl(command);
        return;
    }
    qWarning() << "InvokeBrokerClientEx Received Unknown command: " << int(id);
}

// Taken by value because the command is extended before it becomes the viewer's arguments. The vpk
// version and locale come from the TCP server, which is given them by the set-current-device
// command.
void InvokeBrokerClient::handleLaunchApp(QJsonObject command)
{
    const QString dname = command.value(QStringLiteral("dname")).toString();
    const QString cacheVersion = CommonSettings::viewerCacheVersion();
    // The cache version is written when a viewer reports its cache cleared, so a mismatch asks the
    // new viewer to clear it: a stored 1.4 against 1.5 adds the flag, and equal versions leave the
    // command as it came.
    if (cacheVersion != m_tcpServer->vpkVersion()) {
        qDebug().noquote() << "lastVpk was" << cacheVersion << " new vpk version is"
                           << m_tcpServer->vpkVersion();
        command.insert(QStringLiteral("clear-cache"), true);
    }
    command.insert(QStringLiteral("locale"), m_tcpServer->locale());
    if (!dname.isEmpty()) {
        qCritical().noquote() << "Don't know how to launch: " + dname;
        return;
    }
    // The id is taken before the process exists, so that the pipe pair, the viewer's arguments and
    // the later confirmation all carry the same number.
    const int reservedId = m_invokeServer->nextClientId();
    QJsonObject arguments = command;
    arguments.remove(QStringLiteral("dname"));
    arguments.remove(QStringLiteral("command"));
    arguments.insert(kProxyClientId, reservedId);
    arguments.insert(kLaunchedBy, clientId());
    QString handleText;
    m_invokeServer->createPipePair(handleText, reservedId, clientId());
    arguments.insert(QStringLiteral("anonymous-client"), handleText);
    m_tcpServer->startViewerProcess(m_tcpServer->pairedHost(), arguments);
    // The child's pipe ends have to stay open until the viewer has been started, since its
    // arguments refer to them, so they are closed only now. An empty text means that no pair was
    // made, which is reported as a failed start for this id and launcher.
    if (!handleText.isEmpty())
        m_invokeServer->closeChildHandles(handleText);
    else
        m_invokeServer->reportViewerStartFailure(reservedId, clientId());
}

void InvokeBrokerClient::handleLaunchAppConfirmation(const QJsonObject &command)
{
    // Missing or malformed ids read as 0, which is why a reservation of 0 has to be refused on its
    // own: otherwise 0 would match 0. With id 12 reserved by client 3, only the pair 12 and 3
    // passes, and only the first time.
    const int newId = idOf(command.value(kProxyClientId));
    const int launcherId = idOf(command.value(kLaunchedBy));
    // A viewer may only take the id reserved for it, once, and name the
    // client that launched it.
    if (m_confirmed || m_reservedClientId == 0 || newId != m_reservedClientId ||
        launcherId != m_launcherClientId) {
        qCritical("[%s] refused launch confirmation of client %d (id %d, launcher %d)",
                  "InvokeBrokerClient::handleLaunchAppConfirmation", clientId(), newId, launcherId);
        return;
    }
    qDebug("[%s] re-assigning client id (old: %d, new: %d)",
           "InvokeBrokerClient::handleLaunchAppConfirmation", clientId(), newId);
    // Replaces the id given in the constructor, so the number the launcher hears below is the one
    // this client now goes by.
    setClientId(newId);
    m_confirmed = true;
    // The launcher may have left while the viewer was starting. The confirmation still counts
    // then; there is just nobody to tell.
    InvokeBrokerClient *launcher = m_invokeServer->findClientById(launcherId);
    if (!launcher)
        return;
    launcher->sendCommand(INVOKE_CMD_APP_LAUNCHED,
                          QJsonObject{{QStringLiteral("from"), 0},
                                      {QStringLiteral("launched-app-proxy-client-id"), newId},
                                      {QStringLiteral("launch-request-data"), command}});
}

// Forwards the whole command unchanged to the client named by "to". A missing or non-numeric "to"
// is looked up as id 0, and when no client is found the message is dropped without a reply to the
// sender.
void InvokeBrokerClient::handleAppMessage(const QJsonObject &command)
{
    const int to = idOf(command.value(QStringLiteral("to")));
    InvokeBrokerClient *client = m_invokeServer->findClientById(to);
    if (!client) {
        qWarning() << "Unable to find client with id:" << to;
        return;
    }
    qDebug("[%s] sending message to client with id: %d", "InvokeBrokerClient::handleAppMessage",
           to);
    client->sendCommand(INVOKE_CMD_APP_MESSAGE, command);
}

void InvokeBrokerClient::handlePairedHostListRequest()
{
    // Calls the slot directly, so only the asking peer is answered and the other clients hear
    // nothing.
    pairedHostListChanged(m_tcpServer->collectRecords());
}

void InvokeBrokerClient::pairedHostListChanged(const QList<ServiceRecord> &records)
{
    QJsonArray devices;
    for (const ServiceRecord &record : records)
        devices.append(record.toJson());
    sendCommand(INVOKE_CMD_PAIRED_HOST_LIST, QJsonObject{{QStringLiteral("devices"), devices}});
}

void InvokeBrokerClient::handleSetCurrentDevice(const QJsonObject &command)
{
    const QJsonValue pin = command.value(QStringLiteral("Pin"));
    // The pin and the version are both required, and nothing is stored when either is not a
    // string. The locale is optional: any other kind of value is passed on as an empty string.
    if (!pin.isString()) {
        qCritical("Missing pin");
        return;
    }
    const QJsonValue version = command.value(QStringLiteral("vpkVersion"));
    if (!version.isString()) {
        qCritical("Missing vpk version");
        return;
    }
    const QJsonValue locale = command.value(QStringLiteral("locale"));
    if (!locale.isString())
        qDebug("locale missing");
    qDebug().noquote() << "vpk version is" << version.toString();
    m_tcpServer->setPairedHost(pin.toString(), version.toString(), locale.toString());
}

void InvokeBrokerClient::handleNginxCredentials(const QJsonObject &command)
{
    CredentialPayload payload;
    CredentialPayload::fromJson(command, payload);
    // Nothing is sent from here. Clients hear of the credentials through the TCP server's
    // nginxCredentialsChanged signal, and each completes its own copy with the device certificate.
    m_tcpServer->setNginxCredentials(payload);
}

void InvokeBrokerClient::handleNginxCredentialsRequest()
{
    // Stays set for the life of the connection, so later changes are pushed to the viewer without
    // another request.
    m_credentialsAsked = true;
    nginxCredentialsChanged();
}

void InvokeBrokerClient::nginxCredentialsChanged()
{
    // A viewer asks for the credentials once it asked for the desktop
    // certificate, which its pages need first: until it asks, they wait.
    if (isViewer() && !m_credentialsAsked)
        return;
    qDebug("InvokeBrokerClient::nginxCredentialsChanged");
    CredentialPayload payload = m_tcpServer->nginxCredentials();
    const ServiceRecord host = m_tcpServer->pairedHost();
    const bool hostSet = host.isValid();

    const QHostAddress payloadAddress(payload.IP);
    // The payload's own address counts only when it is given and the paired host is unset or has a
    // different one. Host A with payload A gives no fallback, host A with payload B gives one, and
    // an empty payload address never does.
    const bool useFallback = !payload.IP.isEmpty() && (!hostSet || host.address != payloadAddress);
    if (useFallback)
        qDebug("[%s] using fallback ipv6, no invoke service or using mux address",
               "InvokeBrokerClient::nginxCredentialsChanged");

    QByteArray certificate;
    // The paired host's address is tried first, and the payload's only when that finds nothing. If
    // neither yields a certificate the error is logged, but the credentials still go out.
    bool found = hostSet && m_platform->deviceCertificateForAddress(host.address, certificate);
    if (!found && useFallback) {
        // Emptied so that nothing from the first lookup can mix with the result of the second.
        certificate.clear();
        found = m_platform->deviceCertificateForAddress(payloadAddress, certificate);
    }
    if (found)
        payload.cert = pemText(certificate);
    else
        qCritical("[%s] missing p2p device cert ", "InvokeBrokerClient::nginxCredentialsChanged");

    // Comes after both lookups and runs whether or not a certificate was found. The local host is
    // a copy, so this call does not alter the choices already made above.
    if (useFallback)
        m_tcpServer->setPairedHostAddress(payloadAddress);

    const QString cacheVersion = CommonSettings::viewerCacheVersion();
    // An empty version leaves the flag as the payload had it, while "1.5" against a cached "1.4"
    // sets it.
    if (!payload.version.isEmpty() && payload.version != cacheVersion) {
        qDebug("[%s] version update from: %s, to: %s",
               "InvokeBrokerClient::nginxCredentialsChanged", qUtf8Printable(cacheVersion),
               qUtf8Printable(payload.version));
        payload.clearCache = true;
    }
    // A viewer asks for the credentials as it starts, and Tessel may hand the
    // same ones over again at that moment: each peer hears them once until
    // they change, so a viewer's first pages are not loaded twice.
    if (m_credentialsSent && payload == m_sentCredentials) {
        qDebug("[%s] client %d has these credentials already",
               "InvokeBrokerClient::nginxCredentialsChanged", clientId());
        return;
    }
    // Remembers the payload with its certificate and cache flag filled in, because the next
    // comparison is made against one completed in the same way. The separate flag covers the first
    // send, when the stored payload is still a default one that an empty new payload could equal.
    m_sentCredentials = payload;
    m_credentialsSent = true;
    sendCommand(INVOKE_CMD_NGINX_CREDS, payload.toJson());
}

void InvokeBrokerClient::handleRefreshPeerDevices()
{
    m_platform->refreshPeerDevices();
}

void InvokeBrokerClient::handleViewerCacheCleared(const QJsonObject &command)
{
    const QJsonValue version = command.value(QStringLiteral("version"));
    if (!version.isString())
        return;
    qDebug("[%s] setting viewer cache version", "InvokeBrokerClient::handleViewerCacheCleared");
    // Both the launch and the credentials push compare against this value, so storing it ends
    // their requests to clear the cache until the version changes again.
    CommonSettings::setViewerCacheVersion(version.toString());
}

void InvokeBrokerClient::handleGetDevedazCert()
{
    // Answers the asking peer alone. Both texts are cut at their first zero byte, so a terminator
    // kept with the PEM data does not travel in the JSON.
    sendCommand(INVOKE_CMD_DEVEDAZ_CERT,
                QJsonObject{{QStringLiteral("cert"), pemText(m_invokeServer->certificatePem())},
                            {QStringLiteral("key"), pemText(m_invokeServer->privateKeyPem())}});
}

void InvokeBrokerClient::handleSetSettings(const QJsonObject &command)
{
    for (auto it = command.begin(); it != command.end(); ++it) {
        // Entries are taken one by one: numbers, booleans and nested objects are skipped without
        // stopping the strings after them.
        if (it.value().isString())
            CommonSettings::setUntrustedValue(it.key(), it.value().toString());
    }
}

void InvokeBrokerClient::handleSetAutostart(const QJsonObject &command)
{
    const QJsonValue value = command.value(QStringLiteral("autostart"));
    // This setting travels as text, so a JSON boolean is ignored. Only the exact text "true"
    // writes the autostart entry; "false", "True" or an empty string removes it.
    if (!value.isString())
        return;
    bool ok;
    if (value.toString() == QLatin1String("true"))
        ok = UserFiles::setAutostart(QCoreApplication::applicationDirPath() +
                                     QStringLiteral("/tessel"));
    else
        ok = UserFiles::removeAutostart();
    if (!ok)
        qWarning("[%s] cannot change %s", "InvokeBrokerClient::handleSetAutostart",
                 qUtf8Printable(UserFiles::autostartEntryPath()));
}

void InvokeBrokerClient::handleWorkspaceUnlocked(const QJsonObject &command)
{
    // A missing key has to be caught here, since toBool() would read it as false and clear the
    // flag. Unlike autostart, this value is a real JSON boolean: the text "true" would also read
    // as false.
    if (!command.contains(QStringLiteral("workspaceunlocked")) || !m_browserMonitor)
        return;
    m_browserMonitor->setWorkspaceUnlocked(
        command.value(QStringLiteral("workspaceunlocked")).toBool());
}

void InvokeBrokerClient::handleMoveFile(const QJsonObject &command)
{
    const QString source = command.value(QStringLiteral("source")).toString();
    const QString destination = command.value(QStringLiteral("destination")).toString();
    QString from, to, reason;
    // Only the paths that checkMove() hands back are used for the move itself; the peer's own
    // texts serve just for the log.
    if (!UserFiles::checkMove(source, destination, &from, &to, &reason)) {
        qWarning("[%s] refused to move %s to %s: %s", "InvokeBrokerClient::handleMoveFile",
                 qUtf8Printable(source), qUtf8Printable(destination), qUtf8Printable(reason));
        return;
    }
    // exists() follows links and answers false for a dangling one, so the link itself is tested
    // too. The old target has to go first because QFile::rename() does not overwrite an existing
    // file.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        if (!QFile::remove(to)) {
            qDebug("Failed to overwrite destination file");
            return;
        }
    }
    qDebug().noquote() << "moving file " + from << "to " + to;
    if (!QFile::rename(from, to))
        qWarning("[%s] cannot move %s to %s", "InvokeBrokerClient::handleMoveFile",
                 qUtf8Printable(from), qUtf8Printable(to));
}

void InvokeBrokerClient::handleStartBrowser(const QJsonObject &command)
{
    if (!m_browserMonitor)
        return;
    const BrowserProcessMonitor::BrowserLaunchError error =
        m_browserMonitor->start(command.value(QStringLiteral("proxy_address")).toString(),
                                command.value(QStringLiteral("proxy_user")).toString(),
                                command.value(QStringLiteral("proxy_pass")).toString(),
                                command.value(QStringLiteral("url")).toString());
    // A refused start is answered at once, for example with errcode 1 when no browser program is
    // found. A start under way has no outcome yet, so the flag marks this client as the one to
    // tell. It is set after start() returns and therefore relies on the monitor's signals coming
    // later than that.
    if (error == BrowserProcessMonitor::LaunchStarted)
        m_awaitingBrowser = true;
    else
        sendCommand(INVOKE_CMD_BROWSER_LAUNCH_ERROR,
                    QJsonObject{{QStringLiteral("errcode"), int(error)}});
}

void InvokeBrokerClient::browserLaunchFailed(int error)
{
    // The monitor's signal reaches each connected client, but only one with a start still pending
    // passes the error on to its peer.
    if (!m_awaitingBrowser)
        return;
    m_awaitingBrowser = false;
    sendCommand(INVOKE_CMD_BROWSER_LAUNCH_ERROR, QJsonObject{{QStringLiteral("errcode"), error}});
}

void InvokeBrokerClient::handleStopBrowser()
{
    // No reply is sent here; the peer learns of the end of the run through browserActiveChanged.
    if (m_browserMonitor)
        m_browserMonitor->stop();
}

void InvokeBrokerClient::handleHello(const QJsonObject &command)
{
    qDebug("received hello, sending ack");
    // Echoes the command as it came, so whatever the peer put into it returns with the
    // acknowledgement.
    sendCommand(INVOKE_CMD_HELLO_ACK, command);
}

void InvokeBrokerClient::handleOpenUrl(const QJsonObject &command)
{
    if (m_browserMonitor)
        m_browserMonitor->openUrl(command.value(QStringLiteral("url")).toString());
}

void InvokeBrokerClientEx::openShellUrl(const QJsonObject &command)
{
    const QJsonValue value = command.value(QStringLiteral("url"));
    if (!value.isString())
        return;
    const QUrl url(value.toString(), QUrl::TolerantMode);
    const QString scheme = url.scheme();
    // QUrl lowers the case of the scheme, so plain comparisons are enough. Text without a scheme,
    // or with another one such as mailto, is dropped without a reply. The fully encoded form
    // passes a space as %20.
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
        scheme == QLatin1String("file")) {
        // The desktop's default handler, given the URL as its one argument.
        if (!ChildProcess::startDetached(QStringLiteral("xdg-open"),
                                         {url.toString(QUrl::FullyEncoded)}, QString()))
            qWarning("[%s] cannot run xdg-open", "InvokeBrokerClientEx::openShellUrl");
    }
}

void InvokeBrokerClient::pairedHostChanged()
{
    const ServiceRecord host = m_tcpServer->pairedHost();
    // The device field is present in both cases; an empty object tells the peer that no valid host
    // is paired.
    sendCommand(
        INVOKE_CMD_PAIRED_HOST,
        QJsonObject{{QStringLiteral("device"), host.isValid() ? host.toJson() : QJsonObject()}});
}

// The check below relies on the server taking the leaving client out of clients() before it emits
// the signal.
void InvokeBrokerClient::clientRemoved(int clientId, int)
{
    // The client that left hears nothing of its own leaving.
    if (!m_invokeServer->clients().contains(this))
        return;
    sendCommand(INVOKE_CMD_CLIENT_REMOVED, QJsonObject{{kProxyClientId, clientId}});
}

void InvokeBrokerClient::browserActiveChanged(bool active)
{
    // Cleared on either change and in each client, so that a launch failure of some later run is
    // not answered by a client whose own start is already settled.
    m_awaitingBrowser = false;
    sendCommand(active ? INVOKE_CMD_BROWSER_STARTED : INVOKE_CMD_BROWSER_STOPPED, QJsonObject());
}
