/*
 * Translates between the JSON commands of the link and Qt signals and methods. What comes in
 * passes through onCommand, most of it leaving as a signal; what goes out is wrapped in a JSON
 * object and given to sendCommand, and the outcome, if one is reported, arrives later through
 * onCommand. shellLaunch first checks file URLs against m_allowedExtensions, a list that received
 * credentials replace and an Always choice extends. Messages for the launcher travel inside an app
 * message addressed by its client id.
 */
#include "InvokeBrokerClient.h"

#include "AllStrings.h"
#include "platformintegration/AnonymousLocalClientHelper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QPushButton>

namespace Leafpane {

InvokeBrokerClient::InvokeBrokerClient(AnonymousLocalClientHelper *helper, int proxyClientId,
                                       int launchedByProxyClientId, QObject *parent)
    : InvokeClient(helper, parent), m_proxyClientId(proxyClientId),
      m_launchedByProxyClientId(launchedByProxyClientId)
{
    // Connected before initialize opens the link, so that nothing arriving early is missed.
    connect(this, &InvokeClient::commandReceived, this, &InvokeBrokerClient::onCommand);
    connect(this, &LocalClient::error, this, &InvokeBrokerClient::onError);
    connect(this, &LocalClient::disconnected, this, &InvokeBrokerClient::onDisconnected);
}

void InvokeBrokerClient::initialize()
{
    InvokeClient::initialize();
    sendCommand(
        INVOKE_CMD_LAUNCH_APP_CONFIRMATION,
        QJsonObject{{QStringLiteral("proxy-client-id"), m_proxyClientId},
                    {QStringLiteral("launched-by-proxy-client-id"), m_launchedByProxyClientId}});
    sendCommand(INVOKE_CMD_GET_DEVEDAZ_CERT, QJsonObject());
}

void InvokeBrokerClient::onCommand(InvokeClient::InvokeMessageId msgId, const QJsonObject &obj)
{
    qDebug() << "received invoke msg" << int(msgId);
    switch (msgId) {
    case INVOKE_CMD_CLIENT_REMOVED:
        emit clientRemoved();
        // The signal comes first, so directly connected slots run before the event loop is told to
        // end.
        if (m_quitOnClientRemoved)
            QCoreApplication::quit();
        break;
    case INVOKE_CMD_APP_MESSAGE: {
        const double id = obj.value(QStringLiteral("msg-id")).toDouble(0);
        // Casting a double outside the int range is undefined, so such an id becomes 0, as a
        // missing one does: 3000000000 gives 0, 4.0 gives 4.
        emit appMessageReceived(id > -2147483648.0 && id < 2147483648.0 ? int(id) : 0, obj);
        break;
    }
    case INVOKE_CMD_NGINX_CREDS: {
        qDebug("Leafpane <- InvokeClient::INVOKE_CMD_NGINX_CREDS");
        CredentialPayload payload;
        CredentialPayload::fromJson(obj, payload);
        // Replaces the list rather than adding to it, so an extension allowed by an Always choice
        // goes unless the payload has it too. Stored before the signal, so that slots can read it
        // through allowedExtensions.
        m_allowedExtensions = payload.extensions;
        emit receivedNginxCredentials(payload);
        break;
    }
    case INVOKE_CMD_DEVEDAZ_CERT:
        emit receivedDevedazCredentials(obj.value(QStringLiteral("cert")).toString(),
                                        obj.value(QStringLiteral("key")).toString());
        break;
    case INVOKE_CMD_BROWSER_STARTED:
        qDebug("Leafpane <- InvokeClient::INVOKE_CMD_BROWSER_STARTED");
        emit browserActiveChanged(true);
        break;
    case INVOKE_CMD_BROWSER_STOPPED:
        qDebug("Leafpane <- InvokeClient::INVOKE_CMD_BROWSER_STOPPED");
        emit browserActiveChanged(false);
        break;
    case INVOKE_CMD_BROWSER_LAUNCH_ERROR: {
        qDebug("Leafpane <- InvokeClient::INVOKE_CMD_BROWSER_LAUNCH_ERROR");
        // A missing or non-numeric code counts as 0 and emits nothing; 1 has its own signal and,
        // say, 5 the general one.
        const int code = obj.value(QStringLiteral("errcode")).toInt(0);
        if (code == 1)
            emit browserLaunchChromeNotFound();
        else if (code != 0)
            emit browserLaunchGeneralError();
        break;
    }
    default:
        qWarning() << "Unhandled message with id: " << int(msgId);
        break;
    }
}

void InvokeBrokerClient::onError(QLocalSocket::LocalSocketError)
{
    qDebug("InvokeBrokerClient::onError");
}

void InvokeBrokerClient::onDisconnected()
{
    qDebug("InvokeBrokerClient::onDisconnected");
}

void InvokeBrokerClient::requestNginxCredentials()
{
    sendCommand(INVOKE_CMD_NGINX_CREDS_REQUEST, QJsonObject());
}

void InvokeBrokerClient::confirmCacheCleared(const QString &version)
{
    qDebug("[%s] sending version ...", "InvokeBrokerClient::confirmCacheCleared");
    sendCommand(INVOKE_CMD_VIEWER_CACHE_CLEARED, QJsonObject{{QStringLiteral("version"), version}});
}

void InvokeBrokerClient::setSetting(const QString &key, const QString &value)
{
    // The key itself becomes the member name: "lang" and "en" are sent as {"lang": "en"}.
    sendCommand(INVOKE_CMD_SET_SETTINGS, QJsonObject{{key, value}});
}

void InvokeBrokerClient::setAutostart(const QString &value)
{
    sendCommand(INVOKE_CMD_SET_AUTOSTART, QJsonObject{{QStringLiteral("autostart"), value}});
}

void InvokeBrokerClient::setWorkspaceUnlocked(bool unlocked)
{
    sendCommand(INVOKE_CMD_WORKSPACE_UNLOCKED,
                QJsonObject{{QStringLiteral("workspaceunlocked"), unlocked}});
}

void InvokeBrokerClient::moveFile(const QString &source, const QString &destination)
{
    sendCommand(INVOKE_CMD_MOVE_FILE, QJsonObject{{QStringLiteral("source"), source},
                                                  {QStringLiteral("destination"), destination}});
}

void InvokeBrokerClient::startBrowser(const QString &proxyAddress, const QString &user,
                                      const QString &password, const QString &url)
{
    // Any process may bring a window to the front on this desktop: nothing to
    // allow before the browser starts.
    sendCommand(INVOKE_CMD_BROWSER_START,
                QJsonObject{{QStringLiteral("proxy_address"), proxyAddress},
                            {QStringLiteral("proxy_user"), user},
                            {QStringLiteral("proxy_pass"), password},
                            {QStringLiteral("url"), url}});
}

void InvokeBrokerClient::stopBrowser()
{
    sendCommand(INVOKE_CMD_BROWSER_STOP, QJsonObject());
}

void InvokeBrokerClient::openUrlInWorkBrowser(const QString &url)
{
    sendCommand(INVOKE_CMD_BROWSER_OPEN_URL, QJsonObject{{QStringLiteral("url"), url}});
}

QString InvokeBrokerClient::fileExtension(const QUrl &url)
{
    // split returns at least one piece, so last() is valid even for empty text. "/a/Plan.v2.PDF"
    // gives "pdf", "/a/README" gives "readme", and "/a/notes." or "/a/" gives an empty extension.
    const QString fileName = url.toString().split(QLatin1Char('/')).last();
    return fileName.split(QLatin1Char('.')).last().toLower();
}

InvokeBrokerClient::OpenChoice InvokeBrokerClient::askBeforeOpening(const QString &fileName,
                                                                    const QString &extension)
{
    QMessageBox box(QMessageBox::Warning, AllStrings::VantorLoom(),
                    AllStrings::UntrustedFileWarning());
    // Without this, closing the box while no other window is open could end the application.
    box.setAttribute(Qt::WA_QuitOnClose, false);
    box.setInformativeText(fileName);
    QPushButton *always = nullptr;
    if (!extension.isEmpty())
        always = box.addButton(AllStrings::AlwaysForExtensionFormat1().arg(extension),
                               QMessageBox::YesRole);
    QPushButton *cancel = box.addButton(AllStrings::CancelMnemonic(), QMessageBox::RejectRole);
    QPushButton *yes = box.addButton(AllStrings::YesMnemonic(), QMessageBox::YesRole);
    // Enter on the untouched box, Escape and closing it all count as a refusal.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // always is null when the button wasn't offered, and clickedButton can be null as well, so
    // equality alone isn't enough.
    if (always && box.clickedButton() == always)
        return OpenAlways;
    if (box.clickedButton() == yes)
        return OpenOnce;
    return OpenCancelled;
}

void InvokeBrokerClient::shellLaunch(const QUrl &url)
{
    if (url.scheme() == QLatin1String("file")) {
        const QString fileName = url.toString().split(QLatin1Char('/')).last();
        const QString extension = fileExtension(url);
        // The lookup is case-sensitive and extension is lower case, so the list has to hold
        // lower-case entries. An empty extension is asked about each time.
        if (extension.isEmpty() || !m_allowedExtensions.contains(extension)) {
            const OpenChoice choice = askBeforeOpening(fileName, extension);
            if (choice == OpenCancelled) {
                qDebug("[%s] launch cancelled", "InvokeBrokerClient::shellLaunch");
                return;
            }
            // askBeforeOpening is virtual, so an override could answer OpenAlways for an empty
            // extension; that opens the file once and allows nothing further.
            if (choice == OpenAlways && !extension.isEmpty()) {
                qDebug("[%s] adding file extension", "InvokeBrokerClient::shellLaunch");
                QJsonObject message{{QStringLiteral("type"), extension}};
                sendToLauncher(AllowFileExtension, message);
                // The next file of this type now passes without a question; OpenOnce leaves the
                // list as it was.
                m_allowedExtensions.append(extension);
            }
        }
    }
    sendCommand(INVOKE_CMD_SHELL_LAUNCH, QJsonObject{{QStringLiteral("url"), url.toString()}});
}

void InvokeBrokerClient::sendToLauncher(MessageId id, QJsonObject &object)
{
    qDebug("[%s] sending message to launcher with id: %d", "InvokeBrokerClient::sendToLauncher",
           int(id));
    // Written into the caller's object, replacing members of the same name. For "pdf" and launcher
    // 7 the message is {"type": "pdf", "to": 7, "msg-id": 9}.
    object.insert(QStringLiteral("to"), m_launchedByProxyClientId);
    object.insert(QStringLiteral("msg-id"), int(id));
    sendCommand(INVOKE_CMD_APP_MESSAGE, object);
}

void InvokeBrokerClient::sendToLauncher(MessageId id)
{
    QJsonObject object;
    sendToLauncher(id, object);
}

} // namespace Leafpane
