#pragma once

#include "CredentialPayload.h"
#include "TesselApplication.h"
#include "widgets/helpers/OverlayContentHelper.h"

#include <QJsonObject>
#include <QPointer>
#include <QUrl>

class AttachmentHandler;
class AuthTimerEnterprise;
class AuthTimerPersonal;
class BrowserHelper;
class MainWindow;
class NetworkAccessManager;
class NotificationWindow;
class QWebFrame;
class ReminderWindow;
class SettingService;
class ViewerArguments;

namespace Leafpane {
class InvokeBrokerClient;
}

// Leafpane, the viewer on the Qt web engine. Started by Courierd with the
// viewer arguments, it connects back over its pipe pair, waits for the
// phone's credentials and shows the phone's web applications in its main
// window and two pop-ups. It applies the credentials, keeps the session
// tokens alive, relays token changes and its window's state to Tessel as app
// messages, carries out the app messages Tessel sends, and closes in order:
// the close message (app message 3) goes out once, then the program ends.
class LeafpaneApplication : public TesselApplication
{
    Q_OBJECT
public:
    static constexpr char kOverlayUrl[] = "qrc:/src/www/connection_drop.html";

    LeafpaneApplication(int &argc, char **argv);
    ~LeafpaneApplication() override;

    // False when the program got no viewer arguments, or arguments that do
    // not read (argumentsError tells why): then nothing was built.
    bool isViewer() const { return m_broker != nullptr; }
    QString argumentsError() const { return m_argumentsError; }

    void setDemoMode(bool on);
    void handleConnectionDead();
    void sendCloseMessage();
    void clearCache(const CredentialPayload &payload);
    void sendUpdatedEnterpriseTokenToTesselApplication(const QString &token);
    void startAuthTimers(const QString &token, int timeout, bool autoRenew, bool remembered);
    void bringMainWindowForward();
    // Shakes the main window a little, then calls done.
    void shakeMainWindow(void (LeafpaneApplication::*done)());

private slots:
    void onAppMessageReceived(int msgid, const QJsonObject &msgObj);
    void onNginxCredentialsReceived(const CredentialPayload &payload);
    void onDevedazCrendentialsReceived(const QString &pemCert, const QString &pemKey);
    void onCourierdDisconnected();
    void onMainWindowInitialContentLoaded(bool success);
    void onMainWindowInitialContentShown();
    void onMainViewCloseAnimationFinished();
    void onMainViewDisconnectAnimationFinished();
    void onAppQuitting();
    void onAuthTokenEnterpriseRenewed();
    void onAuthTokenEnterpriseLogin(const QString &token);
    void onAuthTokenPersonalRenewed();
    void onAuthTokenPersonalExpired();
    void onAuthTimerFailure();
    void onLoginTokenChanged();
    void onLogoutOnDisconnectChanged(bool logout);
    void onWorkspaceUnlocked();
    void onWorkspaceLocked();
    void onApplicationActivityDetected();
    void onOverlayAction(OverlayContentHelper::OverlayActionId id);
    void linkClicked(const QUrl &url);
    void onDevedazHttpLinkClicked(const QString &url);
    void onWorkHttpLinkClicked(const QString &url);
    void onFilePathOpen(const QString &filePath);
    void onNotificationOpened(const QString &url);
    void onSecondaryViewAboutToShow();
    void onSettingSet(const QString &key, const QString &value, bool local);
    void registerJavaScriptObjects(QWebFrame *frame);
    // Not connected by the program itself.
    void onShakeGestureDetected(int type);
    void onShakeAnimationFinished();
    void onOpenTesselClicked();
    void onGotoMailroomClicked();
    void onUserQuit(bool);

private:
    void build(const ViewerArguments &arguments);
    void connectMainWindow();
    // The first cookie of that name for the base URL as "name=value"; empty when none.
    QString cookieText(const char *name) const;
    void cleanUp();

    Leafpane::InvokeBrokerClient *m_broker = nullptr;
    MainWindow *m_mainWindow = nullptr;
    NotificationWindow *m_notificationWindow = nullptr;
    ReminderWindow *m_reminderWindow = nullptr;
    QUrl m_baseUrl;
    QUrl m_notificationsUrl;
    QUrl m_remindersUrl;
    NetworkAccessManager *m_networkManager = nullptr;
    AttachmentHandler *m_attachmentHandler = nullptr;
    bool m_initialLoadStarted = false;
    // The first load was reported to Tessel (app message 0).
    bool m_initialLoadEnded = false;
    // The credentials applied last.
    CredentialPayload m_appliedCredentials;
    SettingService *m_settingService = nullptr;
    bool m_closeMessageSent = false;
    bool m_disconnectOverlayShown = false;
    AuthTimerPersonal *m_personalTimer = nullptr;
    AuthTimerEnterprise *m_enterpriseTimer = nullptr;
    QString m_currentAddress;
    int m_loadFailures = 0;
    bool m_closeAllowed = false;
    BrowserHelper *m_browserService = nullptr;
    QWidget *m_debugContainer = nullptr;
    QString m_argumentsError;
};
