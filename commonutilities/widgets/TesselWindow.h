#pragma once

#include "BaseView.h"
#include "helpers/OverlayContentHelper.h"

#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QVariant>

class FileDownloadQueue;
class QPropertyAnimation;
class QWebFrame;
class QWebInspector;
class QWebView;
class TesselStorage;

// Where a window of at most width x height goes: centred on the primary
// screen's available area and no larger than 80 % of it in either direction.
QRect centeredWindowRect(int width, int height);
// The same for a given available area (its origin is not added).
QRect centeredWindowRect(const QRect &available, int width, int height);

// The top-level web window of the Qt programs: an ordinary framed window that
// grows out of the tray icon and shrinks back into it, fades its page in once
// loaded, installs the page objects "qtWindow" and "qtPage" in every new
// script context, can stack an overlay page over its view, and runs the file
// transfers its pages ask for.
class TesselWindow : public BaseView
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(bool consoleLoggingEnabled READ consoleLoggingEnabled)
    Q_PROPERTY(QVariant titleTextColor READ titleTextColor WRITE setTitleTextColor RESET
                   resetTitleTextColor)
    Q_PROPERTY(bool demoMode READ demoMode NOTIFY demoModeChanged)
    Q_PROPERTY(bool limitedConnectivity READ limitedConnectivity NOTIFY limitedConnectivityChanged)
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName)
    Q_PROPERTY(QString loginToken READ loginToken WRITE setLoginToken)
    Q_PROPERTY(bool logoutOnDisconnect READ logoutOnDisconnect WRITE setLogoutOnDisconnect)
    Q_PROPERTY(bool rememberMeSelected READ rememberMeSelected)
    Q_PROPERTY(int personalTokenExpiry READ personalTokenExpiry)
    Q_PROPERTY(bool passwordProtected READ passwordProtected)
    Q_PROPERTY(bool dashboardIsLoaded READ dashboardIsLoaded WRITE setDashboardIsLoaded)
public:
    TesselWindow(const QUrl &url, NetworkAccessManager *manager, const QRect &geometry,
                 bool withInspector, QWidget *parent = nullptr, QTabWidget *inspectorTabs = nullptr,
                 const QString &inspectorName = QString());
    ~TesselWindow() override;

    // Showing, hiding, geometry.
    void showWindow(bool animate, bool fadeIn, bool keepGeometry);
    // Starts the close animation; the owner hides the window on closeAnimationFinished.
    void close();
    void setTrayGeometry(const QRect &rect) { m_trayGeometry = rect; }
    QRect trayGeometry() const { return m_trayGeometry; }
    QRect normalGeometry() const { return m_normalGeometry; }
    void setDemoMode(bool demoMode);

    // Loading.
    void navigateTo(const QUrl &url);
    // Follows the phone to a new host: reloads the view's current page (else
    // fallbackUrl) from there. view null means the main view.
    void reload(const QString &host, const QUrl &fallbackUrl, QWebView *view = nullptr);

    // Page objects.
    // Adds object to the frame's window object under name; first, with
    // removeStaleConnections, ends the script connections of earlier pages.
    static void addPageObject(QWebFrame *frame, const char *name, QObject *object,
                              bool removeStaleConnections);
    void setForwardUnsupportedContent(QWebView *view);
    void unsetForwardUnsupportedContent(QWebView *view);

    // The overlay page.
    void setOverlayUrl(const QUrl &url);
    void setOverlayVisible(bool visible);
    void setOverlayConnectionStatus(const QString &text);
    void setOverlayProcessing(bool processing, bool hideButtons);
    QWebView *overlayView() const { return m_overlayView; }
    OverlayContentHelper *overlayHelper() const { return m_overlayHelper; }

    // Files and transfers.
    void fmSaveFiles(const QString &jsonFilePaths);
    // Where a saved attachment of that name goes: the file chosen in the last
    // save dialog, else the folder chosen in the last folder dialog joined with
    // the name; empty when neither dialog gave a place.
    QString attachmentFilePath(const QString &fileName) const;
    // True when the last save dialog was the file dialog and a file was chosen.
    bool saveFileChosen() const { return m_savedViaDialog; }
    QString getTransferStatus() const;
    FileDownloadQueue *fileQueue() const { return m_fileQueue; }
    QList<QUrl> droppedUrls() const { return m_droppedUrls; }
    TesselStorage *storage() const { return m_storage; }

    // Tokens, flags and page state.
    QString title() const { return m_title; }
    void setTitle(const QString &title);
    bool consoleLoggingEnabled() const;
    QVariant titleTextColor() const { return QVariant(); }
    bool limitedConnectivity() const { return m_limitedConnectivity; }
    void setLimitedConnectivity(bool limitedConnectivity);
    QString deviceName() const { return m_deviceName; }
    void setDeviceName(const QString &deviceName) { m_deviceName = deviceName; }
    QString loginToken() const { return m_loginToken; }
    void setLoginToken(const QString &loginToken);
    int personalTokenExpiry() const { return m_personalTokenExpiry; }
    void setPersonalTokenExpiry(int expiry) { m_personalTokenExpiry = expiry; }
    bool passwordProtected() const { return m_passwordProtected; }
    void setPasswordProtected(bool passwordProtected) { m_passwordProtected = passwordProtected; }
    bool dashboardIsLoaded() const { return m_dashboardIsLoaded; }
    void setDashboardIsLoaded(bool loaded);
    void forwardNavigateToRoute(const QString &service, const QString &url);
    void forwardNotificationNavigation(const QString &url);

    Q_INVOKABLE void minimize();
    Q_INVOKABLE void raise(bool forceMaximize);
    Q_INVOKABLE void raise();
    Q_INVOKABLE void runTracebag();
    Q_INVOKABLE void setTitleTextColor(const QVariant &color);
    Q_INVOKABLE void resetTitleTextColor();
    Q_INVOKABLE void authTokenRenewedPersonal();
    Q_INVOKABLE void authTokenEnterpriseLogin(const QString &token);
    Q_INVOKABLE void authTokenExpiredPersonal();
    Q_INVOKABLE void authTokenExpiredEnterprise();
    Q_INVOKABLE void triggerAction(int webAction);
    Q_INVOKABLE void setCurrentFrame(int x, int y);
    Q_INVOKABLE void setDesiredPage(const QString &relativeUrl);
    Q_INVOKABLE QString showSaveDialog(const QString &fileName);
    Q_INVOKABLE QString showSaveFolderDialog();
    Q_INVOKABLE void showUploadDialog(const QString &fileDestination);
    Q_INVOKABLE void showHelp(const QString &helpLink);
    Q_INVOKABLE void dashboardLoadFailed();
    Q_INVOKABLE bool demoMode() const { return m_demoMode; }
    Q_INVOKABLE bool logoutOnDisconnect() const { return m_logoutOnDisconnect; }
    Q_INVOKABLE void setLogoutOnDisconnect(bool isLogoutOnDiscconnect);
    Q_INVOKABLE bool rememberMeSelected() const { return m_rememberMeSelected; }
    Q_INVOKABLE void setRememberMeSelected(bool isRememberMeSelected);

    // What page script asks of the desktop program; nothing here, the
    // program's own windows decide.
    virtual void openUrlInDevedazBrowser(const QString &url);
    virtual void openUrlInWorkBrowser(const QString &url);
    virtual void disconnect();

signals:
    void closeAnimationFinished();
    void titleChanged(const QString &title);
    void unsupportedContent(QNetworkReply *reply);
    void demoModeChanged(bool demoMode);
    void authTokenPersonalExpired();
    void authTokenPersonalRenewed();
    void authTokenEnterpriseExpired();
    void authTokenEnterpriseRenewed(const QString &token);
    void authTokenPersonalRenewedFromTimer(const QString &token);
    void loginTokenChanged();
    void limitedConnectivityChanged(bool limitedConnectivity);
    void notificationNavigationTriggered(const QString &url);
    void deviceDisconnected();
    void deviceReconnected();
    void showReconnecting();
    void overlayAction(OverlayContentHelper::OverlayActionId id);
    void dashboardLoaded(bool success);
    void attachmentProgressChanged(qulonglong percent, const QString &fileName);
    void fileTransferProgressChanged(const QString &FileTransInfo);
    void sendInvokeBrokerMoveFilesRequest(const QString &cachePath, const QString &destination);
    void navigateToRoute(const QString &service, const QString &url);
    void signal_authTokenEnterpriseLogin(const QString &token);
    void mailToLinkClicked(const QString &mailToLink);
    void logoutOnDisconnectChanged(bool rememberMe);
    void moduleStart(const QString &moduleName);

public slots:
    void onAttachmentProgressChanged(qulonglong percentage, const QString &fileName);
    void onAuthTokenPersonalRenewedFromTimer(const QString &token);
    void onFileTransferProgressChanged(const QString &FileTransInfo);
    void onReceiveFileTransferCommand(const QString &command, int transferId, const QString &value);

protected slots:
    virtual void onJSWindowObjectCleared();
    void onUrlsDropped(const QList<QUrl> &urls) override;

protected:
    // Subclasses add their own page objects here.
    virtual void addPageObjects(QWebFrame *frame);
    virtual void openFilePath(const QString &path);

    void connectPage(QWebView *view) override;
    void closeEvent(QCloseEvent *event) override;

    void startEnterAnimation();
    void fadeInWhenReady();
    QPropertyAnimation *createOpacityAnimation(float from, float to, int milliseconds);
    QPropertyAnimation *createCloseAnimation();

private slots:
    void onEnterAnimationFinished();
    void onCloseAnimationFinished();
    void onWebLoadFinished(bool ok);
    void onWebReloadFinished(bool ok);
    void onJSOverlayObjectCleared();
    void onOverlayAction(OverlayContentHelper::OverlayActionId id);

private:
    bool m_dashboardIsLoaded = false;
    QString m_title;
    bool m_enterAnimationDone = false;
    bool m_pageLoaded = false;
    bool m_fadeInRequested = false;
    QRect m_normalGeometry;
    QRect m_trayGeometry;
    QString m_saveFolder;
    QString m_savedFilePath;
    bool m_demoMode = false;
    bool m_limitedConnectivity = false;
    QString m_deviceName;
    QString m_loginToken;
    bool m_logoutOnDisconnect = false;
    bool m_rememberMeSelected = false;
    int m_personalTokenExpiry = 0;
    bool m_passwordProtected = true;
    QWebView *m_overlayView = nullptr;
    OverlayContentHelper *m_overlayHelper = nullptr;
    QPointer<QWebFrame> m_clickedFrame;
    QWebInspector *m_overlayInspector = nullptr;
    TesselStorage *m_storage = nullptr;
    FileDownloadQueue *m_fileQueue = nullptr;
    QList<QUrl> m_droppedUrls;
    bool m_savedViaDialog = false;
};
