#pragma once

#include "CredentialPayload.h"
#include "InvokeClient.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QStringList>
#include <QUrl>

class AnonymousLocalClientHelper;

namespace Leafpane {

// The app messages that Tessel and a viewer exchange inside invoke command 4
// (the "msg-id" member); Courierd forwards them without reading them.
enum MessageId
{
    InitialContentLoaded = 0,
    InitialContentShown = 1,
    CloseAnimationFinished = 2,
    ViewerClosing = 3,
    EnterpriseTokenRenewed = 4,
    PersonalTokenRenewed = 5,
    PersonalTokenExpired = 6,
    LoginTokenChanged = 7,
    LogoutOnDisconnectChanged = 8,
    AllowFileExtension = 9,
    OpenNotifications = 10,
    // 11 is carried by no message.
    RaiseViewer = 12,
    CloseMainWindow = 13,
    SetWindowGeometry = 14,
    SetTrayRect = 15,
    SetDemoMode = 16,
    ConnectionQuality = 17,
    EnterpriseTokenExpired = 18
};

// The viewer's end of its link to Courierd over the inherited pipe pair: it
// confirms the launch, asks for the desktop certificate, turns what Courierd
// sends into signals and offers one operation per command a viewer sends.
class InvokeBrokerClient : public InvokeClient
{
    Q_OBJECT
public:
    // What the user chose when asked before a file opens.
    enum OpenChoice
    {
        OpenCancelled,
        OpenOnce,
        OpenAlways
    };

    InvokeBrokerClient(AnonymousLocalClientHelper *helper, int proxyClientId,
                       int launchedByProxyClientId, QObject *parent = nullptr);

    // Opens the pipe pair (handshake included), then queues the launch
    // confirmation (2) and the certificate request (13).
    void initialize() override;

    int proxyClientId() const { return m_proxyClientId; }
    int launchedByProxyClientId() const { return m_launchedByProxyClientId; }
    QStringList allowedExtensions() const { return m_allowedExtensions; }
    // Whether Courierd's command 3 ends the application's event loop (the
    // default); clientRemoved is emitted either way.
    void setQuitOnClientRemoved(bool quit) { m_quitOnClientRemoved = quit; }

    void requestNginxCredentials();
    void confirmCacheCleared(const QString &version);
    void setSetting(const QString &key, const QString &value);
    void setAutostart(const QString &value);
    void setWorkspaceUnlocked(bool unlocked);
    void moveFile(const QString &source, const QString &destination);
    void startBrowser(const QString &proxyAddress, const QString &user, const QString &password,
                      const QString &url);
    void stopBrowser();
    void openUrlInWorkBrowser(const QString &url);
    void shellLaunch(const QUrl &url);
    void sendToLauncher(MessageId id, QJsonObject &object);
    void sendToLauncher(MessageId id);

    // The extension shellLaunch judges a file URL by: the text after the last
    // dot of the file name, lower case (the whole name when it has no dot).
    static QString fileExtension(const QUrl &url);

signals:
    void receivedNginxCredentials(const CredentialPayload &payload);
    void receivedDevedazCredentials(const QString &pemCert, const QString &pemKey);
    void appMessageReceived(int msgId, const QJsonObject &msgObj);
    void browserActiveChanged(bool active);
    void browserLaunchChromeNotFound();
    void browserLaunchGeneralError();
    // Courierd told the viewer to go (command 3).
    void clientRemoved();

protected:
    // Asks the user before a file of an extension not allowed yet opens; the
    // "Always" choice is offered only for a non-empty extension.
    virtual OpenChoice askBeforeOpening(const QString &fileName, const QString &extension);

private slots:
    void onCommand(InvokeClient::InvokeMessageId msgId, const QJsonObject &obj);
    void onError(QLocalSocket::LocalSocketError error);
    void onDisconnected();

private:
    int m_proxyClientId;
    int m_launchedByProxyClientId;
    QStringList m_allowedExtensions;
    bool m_quitOnClientRemoved = true;
};

} // namespace Leafpane
