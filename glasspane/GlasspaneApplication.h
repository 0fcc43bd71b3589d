#pragma once

#include "AnimatedMainWindow.h"
#include "ClientHandler.h"
#include "ReminderWindow.h"
#include "invoke/InvokeBrokerClient.h"

#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>

class AttachmentHandler;
class AuthTimerEnterprise;
class AuthTimerPersonal;
class BrowserHelper;
class CookieHelper;
class CredentialPayload;
class FileDownloadQueue;
class MouseEvents;
class NetworkAccessManager;
class QTabWidget;
class ViewerArguments;

// The controller of the Glasspane viewer process. It links the process to
// Courierd over the inherited pipe pair, owns the main window and the two
// toasts, applies the credentials Tessel sends through Courierd (window
// properties, headers, the phone's certificate, cookies, token timers),
// carries out Tessel's app messages, turns the pages' calls into broker
// commands and window actions, and ends in order: one close message (app
// message 3) with the window's geometry and state, the windows closed, and
// the engine's loop ended with the last main-window browser.
//
// It also answers the main window's client handler. One per process, on the
// GUI thread.
class GlasspaneApplication : public QObject, public ClientHandlerCallback
{
    Q_OBJECT
public:
    static constexpr char kVersion[] = "1.2.0.50";

    // Connects to Courierd and builds the windows (hidden); mouseEvents (not
    // owned, may be null) is the desktop's mouse hook.
    GlasspaneApplication(const ViewerArguments &arguments, MouseEvents *mouseEvents,
                         QObject *parent = nullptr);
    ~GlasspaneApplication() override;

    // Creates the browsers of every window; once the engine exists.
    void initialiseBrowsers();
    void sendCloseMessage();
    // One message with two text arguments to every view of every window.
    void sendMessageToAllWindows(const QString &name, const QString &key, const QString &value);
    void setupAuthTimers(const QString &token, int timeout, bool autoRenew, bool hasLoginToken);

    // The address of an attachment a page names: a path from the phone's
    // origin when it starts with "/", else relative to the base URL's text.
    static QString attachmentUrl(const QUrl &baseUrl, const QString &url);

    AnimatedMainWindow *mainWindow() const { return m_mainWindow; }
    NotificationWindow *notificationWindow() const { return m_notificationWindow; }
    ReminderWindow *reminderWindow() const { return m_reminderWindow; }
    Leafpane::InvokeBrokerClient *broker() const { return m_broker; }
    ClientCertStore *clientCertStore() const { return m_clientCertStore; }
    NetworkAccessManager *networkManager() const { return m_networkManager; }

    // ClientHandlerCallback
    void onLoadError() override {}
    void onBrowserLoaded(int browserId) override;
    QUrl baseUrl() const override { return m_baseUrl; }
    QtWindowHelper *windowHelper() const override { return m_windowHelper; }
    void setDraggedFiles(const QStringList &fileUrls) override { m_draggedFiles = fileUrls; }
    bool acceptNavigation(int browserId, const QString &url) override;
    void loadUrlInTab(const QString &url) override;
    void openMailTo(const QUrl &url) override;

signals:
    void personalTokenRenewed(const QString &cookie);

public slots:
    void onAppMessageReceived(int msgId, const QJsonObject &object);
    void onCourierdDisconnected();
    void onMainWindowInitialContentLoaded(bool success);
    void onNginxCredentialsReceived(const CredentialPayload &payload);
    void onDevedazCredentialsReceived(const QString &pemCert, const QString &pemKey);
    void onCookiesSet();
    void onMainWindowInitialContentShown();
    void onMainViewDisconnectAnimationFinished();
    void onDevedazHttpLinkClicked(const QString &url);
    void onWorkHttpLinkClicked(const QString &url);
    void onApplicationActivityDetected();
    void onDownloadAttachment(const QString &url);
    void onBrowserStart(const QString &user, const QString &pass, const QString &url);
    void onBrowserStop();
    void onBrowserOpenUrl(const QString &url);
    void onBrowserActiveChanged(bool active);
    void onBrowserLaunchChromeNotFound();
    void onRequestNativeFileTransfer(const QString &notifyString);
    void onFileTransferProgressChanged(const QString &info);
    void onSendMoveFilesRequest(const QString &source, const QString &destination);
    void onNativeTransferControl(const QString &command, int transferId, const QString &value);
    void onLogoutOnDisconnectChanged(bool logout);
    void onSettingSet(const QString &setting, const QString &value);
    void onStorageValueSet(const QString &key, const QString &value);
    void onSecondaryViewAboutToShow();
    void onAuthTokenEnterpriseRenewed(const QString &token);
    void onAuthTokenPersonalRenewed(const QString &token);
    void onAuthTimerFailure();
    void onWorkspaceUnlocked(const QString &token);
    void onWorkspaceLocked();
    void onMainViewCloseAnimationFinished();
    void onHiddenTabsLoaded();

private:
    void connectWindows();
    void connectWindowHelper();
    void sendToLauncher(int id, QJsonObject object = QJsonObject());
    void setEngineCookies(const QString &cookieText);

    QUrl m_baseUrl;
    QUrl m_notificationsUrl;
    QUrl m_remindersUrl;
    QPointer<Leafpane::InvokeBrokerClient> m_broker;
    QPointer<AnimatedMainWindow> m_mainWindow;
    QPointer<NotificationWindow> m_notificationWindow;
    QPointer<ReminderWindow> m_reminderWindow;
    NetworkAccessManager *m_networkManager = nullptr;
    BrowserHelper *m_browserHelper = nullptr;
    CookieHelper *m_cookieHelper = nullptr;
    FileDownloadQueue *m_downloadQueue = nullptr;
    bool m_closeMessageSent = false;
    QtWindowHelper *m_windowHelper;
    bool m_firstLoadReported = false;
    AuthTimerPersonal *m_personalTimer = nullptr;
    AuthTimerEnterprise *m_enterpriseTimer = nullptr;
    AttachmentHandler *m_attachmentHandler = nullptr;
    QStringList m_draggedFiles;
    ClientCertStore *m_clientCertStore;
    QJsonObject m_viewerState;
    QString m_loginToken;
    bool m_clearCachePending = false;
    std::shared_ptr<ClientHandler> m_mainHandler;
    std::shared_ptr<ClientHandler> m_notificationsHandler;
    std::shared_ptr<ClientHandler> m_remindersHandler;
    // The main window's developer tools, with the inspector switch on.
    QPointer<QTabWidget> m_inspectorTabs;
};
