/*
 * Coordinates the viewer's windows, message broker, network access, downloads and sign-in timers.
 * The constructor builds and connects these objects, while the browsers come later from
 * initialiseBrowsers. Credentials from the broker fill the window properties, the certificates and
 * two cookie stores, and the first page waits until the engine reports its cookies set. Renewed
 * tokens then go to the engine and the launcher. Reasons to disconnect meet in the v8Disconnect
 * signal, and the end of the disconnect animation sends the close message, closes the windows and
 * drops the broker. Window and broker pointers are null from then on, which is why slots test
 * them.
 */
#include "GlasspaneApplication.h"

#include "AnimatedMainWindow.h"
#include "AttachmentHandler.h"
#include "BrowserEngine.h"
#include "BrowserHelper.h"
#include "CommonSettings.h"
#include "CookieHelper.h"
#include "CredentialPayload.h"
#include "KnownPhone.h"
#include "MainWindowClientHandler.h"
#include "NotificationsClientHandler.h"
#include "QtWindowHelper.h"
#include "ReminderWindow.h"
#include "ViewerArguments.h"
#include "auth/AuthCookieJar.h"
#include "auth/AuthTimer.h"
#include "debugconfig/TesselConfig.h"
#include "invoke/InvokeBrokerClient.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "widgets/FileDownloadQueue.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QCoreApplication>
#include <QNetworkCookie>
#include <QSslConfiguration>
#include <QTabWidget>

#include <cmath>

using Leafpane::InvokeBrokerClient;

namespace {

// A number of a message as an int, truncated; out of range reads as 0.
int truncated(const QJsonValue &value)
{
    // Truncation goes towards zero, so 10.9 gives 10 and -0.5 gives 0. The range is checked before
    // the cast because converting a double that does not fit an int is undefined behaviour. A
    // value that is missing or not a number also reads as 0.
    const double number = value.toDouble(0);
    return std::isfinite(number) && std::fabs(number) < 2147483648.0 ? int(number) : 0;
}

} // namespace

GlasspaneApplication::GlasspaneApplication(const ViewerArguments &arguments,
                                           MouseEvents *mouseEvents, QObject *parent)
    : QObject(parent), m_windowHelper(new QtWindowHelper(this)),
      m_clientCertStore(new ClientCertStore(this))
{
    m_baseUrl = QUrl(arguments.baseUrl());
    // The page name is appended as plain text, so the base URL has to end in a slash: a base
    // ending in /app/ gives /app/notifications, whereas /app would give /appnotifications.
    m_notificationsUrl = QUrl(arguments.baseUrl() + QStringLiteral("notifications"));
    m_remindersUrl = QUrl(arguments.baseUrl() + QStringLiteral("reminders"));
    m_windowHelper->setPhoneHost(m_baseUrl.host(QUrl::FullyDecoded));

    m_broker = new InvokeBrokerClient(new AnonymousLocalClientHelper, arguments.proxyClientId(),
                                      arguments.launchedByProxyClientId(), this);
    // Courierd's command 3 takes the disconnect path, not a bare end.
    m_broker->setQuitOnClientRemoved(false);
    connect(m_broker, &InvokeBrokerClient::receivedDevedazCredentials, m_clientCertStore,
            &ClientCertStore::OnClientCertReceived);
    connect(m_broker, &InvokeBrokerClient::receivedDevedazCredentials, this,
            &GlasspaneApplication::onDevedazCredentialsReceived);
    connect(m_broker, &InvokeBrokerClient::receivedNginxCredentials, this,
            &GlasspaneApplication::onNginxCredentialsReceived);
    connect(m_broker, &InvokeBrokerClient::appMessageReceived, this,
            &GlasspaneApplication::onAppMessageReceived);
    connect(m_broker, &InvokeBrokerClient::disconnected, this,
            &GlasspaneApplication::onCourierdDisconnected);
    connect(m_broker, &InvokeBrokerClient::clientRemoved, this, [this] {
        qInfo("[%s] Courierd removed this viewer", "GlasspaneApplication::onClientRemoved");
        emit m_windowHelper->v8Disconnect();
    });
    // The connections above are made before the broker is initialised and asked for credentials,
    // so that no reply can come ahead of its slot.
    m_broker->setServerName(arguments.anonymousClient());
    m_broker->initialize();
    m_broker->requestNginxCredentials();

    m_networkManager = new NetworkAccessManager(this);
    // A network access manager takes ownership of its cookie jar, so the jar is created without a
    // parent.
    m_networkManager->setCookieJar(new AuthCookieJar);

    // Removing the path also removes its leading slash, so for a base URL without a query the
    // queue's prefix ends right after the host or port.
    m_downloadQueue = new FileDownloadQueue(m_networkManager,
                                            m_baseUrl.adjusted(QUrl::RemovePath).toString(), this);
    connect(m_downloadQueue, &FileDownloadQueue::fileTransferProgressChanged, this,
            &GlasspaneApplication::onFileTransferProgressChanged);
    connect(m_downloadQueue, &FileDownloadQueue::sendMoveFileRequest, this,
            &GlasspaneApplication::onSendMoveFilesRequest);
    // Seeds the property with the queue's present state; after this, onFileTransferProgressChanged
    // refreshes it.
    m_windowHelper->properties()->fileManagerTransfers = m_downloadQueue->transferStatus();

    m_mainWindow = new AnimatedMainWindow(m_baseUrl, m_windowHelper, m_downloadQueue, mouseEvents);
    m_notificationWindow = new NotificationWindow(m_windowHelper, nullptr);
    m_reminderWindow = new ReminderWindow(m_windowHelper, nullptr);
    connectWindows();
    connectWindowHelper();

    m_browserHelper = new BrowserHelper(m_broker, this);
    connect(m_browserHelper, &BrowserHelper::activeChanged, this,
            &GlasspaneApplication::onBrowserActiveChanged);
    connect(m_browserHelper, &BrowserHelper::browserLaunchChromeNotFound, this,
            &GlasspaneApplication::onBrowserLaunchChromeNotFound);

    m_attachmentHandler = new AttachmentHandler(m_broker, m_networkManager, this);
    connect(m_attachmentHandler, &AttachmentHandler::attachmentProgressChanged, m_mainWindow,
            [window = m_mainWindow](int percent, const QString &name) {
                // The percentage becomes unsigned, so negative values are raised to 0 first; -1
                // would otherwise turn into the largest 64-bit number.
                if (window)
                    window->onAttachmentProgressChanged(quint64(std::max(0, percent)), name);
            });

    // Either the command line or the stored setting can ask for a cleared cache. The confirmation
    // has to wait for the credentials, because it carries the version from their payload.
    m_clearCachePending = arguments.clearCache() || CommonSettings::clearCacheOnStartup();
}

GlasspaneApplication::~GlasspaneApplication()
{
    // After a finished disconnect the first three pointers have already been cleared, and deleting
    // null does nothing. The inspector tabs are created without a parent, so they have to be
    // deleted here.
    delete m_notificationWindow.data();
    delete m_reminderWindow.data();
    delete m_mainWindow.data();
    delete m_inspectorTabs.data();
}

void GlasspaneApplication::connectWindows()
{
    AnimatedMainWindow *main = m_mainWindow;
    connect(main, &MainWindow::initialContentShown, this,
            &GlasspaneApplication::onMainWindowInitialContentShown);
    connect(main, &MainWindow::disconnectAnimationFinished, this,
            &GlasspaneApplication::onMainViewDisconnectAnimationFinished);
    connect(main, &MainWindow::applicationActivityDetected, this,
            &GlasspaneApplication::onApplicationActivityDetected);
    connect(main, &MainWindow::closeAnimationFinished, this,
            &GlasspaneApplication::onMainViewCloseAnimationFinished);
    connect(main, &MainWindow::hiddenTabsLoaded, this, &GlasspaneApplication::onHiddenTabsLoaded);
    // The reminder window is handled through its base type, so both toasts get the same
    // connections. Activity in a toast counts for the sign-in timers just like activity in the
    // main window, and a clicked notification opens in the main window.
    for (NotificationWindow *toast :
         {m_notificationWindow.data(), static_cast<NotificationWindow *>(m_reminderWindow)}) {
        connect(toast, &NotificationWindow::applicationActivityDetected, this,
                &GlasspaneApplication::onApplicationActivityDetected);
        connect(toast, &NotificationWindow::aboutToShow, this,
                &GlasspaneApplication::onSecondaryViewAboutToShow);
        connect(toast, &NotificationWindow::notificationUrlClicked, main,
                &MainWindow::openNotificationUrl);
    }
}

// Dialog requests go straight to the main window, whose saveFileResult and saveFolderResult are
// read later by onDownloadAttachment and onRequestNativeFileTransfer. The remaining requests come
// to this object, which lets the disconnect path cut them off with a single disconnect call.
void GlasspaneApplication::connectWindowHelper()
{
    QtWindowHelper *helper = m_windowHelper;
    connect(helper, &QtWindowHelper::devedazHttpLinkClicked, this,
            &GlasspaneApplication::onDevedazHttpLinkClicked);
    connect(helper, &QtWindowHelper::workHttpLinkClicked, this,
            &GlasspaneApplication::onWorkHttpLinkClicked);
    connect(helper, &QtWindowHelper::dashboardLoaded, this,
            &GlasspaneApplication::onMainWindowInitialContentLoaded);
    connect(helper, &QtWindowHelper::start, this, &GlasspaneApplication::onBrowserStart);
    connect(helper, &QtWindowHelper::stop, this, &GlasspaneApplication::onBrowserStop);
    connect(helper, &QtWindowHelper::openUrl, this, &GlasspaneApplication::onBrowserOpenUrl);
    connect(helper, &QtWindowHelper::showSaveDialogAsync, m_mainWindow,
            &AnimatedMainWindow::onShowSaveDialogAsync);
    connect(helper, &QtWindowHelper::showSaveFolderDialogAsync, m_mainWindow,
            &AnimatedMainWindow::onShowSaveFolderDialogAsync);
    connect(helper, &QtWindowHelper::displayNativeFilePicker, m_mainWindow,
            &AnimatedMainWindow::onDisplayNativeFilePicker);
    connect(helper, &QtWindowHelper::requestNativeFileTransfer, this,
            &GlasspaneApplication::onRequestNativeFileTransfer);
    connect(helper, &QtWindowHelper::downloadAttachment, this,
            &GlasspaneApplication::onDownloadAttachment);
    connect(helper, &QtWindowHelper::nativeTransferControl, this,
            &GlasspaneApplication::onNativeTransferControl);
    connect(helper, &QtWindowHelper::logoutOnDisconnectChanged, this,
            &GlasspaneApplication::onLogoutOnDisconnectChanged);
    connect(helper, &QtWindowHelper::settingSet, this, &GlasspaneApplication::onSettingSet);
    connect(helper, &QtWindowHelper::storageValueSet, this,
            &GlasspaneApplication::onStorageValueSet);
}

// ---- browsers ------------------------------------------------------------------

void GlasspaneApplication::initialiseBrowsers()
{
    // The three handlers share this host and the certificate store. They are kept as members so
    // that onNginxCredentialsReceived can pass them the phone's certificate.
    const QString host = m_baseUrl.host(QUrl::FullyDecoded);
    m_mainHandler = std::make_shared<MainWindowClientHandler>(this, host, m_clientCertStore);
    // The tab widget has to exist before the main browser is created, because createBrowser
    // receives it; with the setting off, a null pointer is passed instead.
    if (TesselConfig::debugMainWindowInspector()) {
        m_inspectorTabs = new QTabWidget;
        m_inspectorTabs->setWindowTitle(QStringLiteral("Glasspane developer tools"));
        m_inspectorTabs->show();
    }
    if (m_mainWindow)
        m_mainWindow->createBrowser(m_mainHandler, m_inspectorTabs);
    m_notificationsHandler =
        std::make_shared<NotificationsClientHandler>(m_notificationWindow, host, m_clientCertStore);
    m_remindersHandler =
        std::make_shared<NotificationsClientHandler>(m_reminderWindow, host, m_clientCertStore);
    if (m_notificationWindow)
        m_notificationWindow->createBrowser(m_notificationsHandler);
    if (m_reminderWindow)
        m_reminderWindow->createBrowser(m_remindersHandler);

    // The settings are sent only after the createBrowser calls, since they travel through the
    // windows to their pages. The version is stored first and then sent on its own, ahead of the
    // stored values.
    const QString version = QString::fromLatin1(kVersion);
    CommonSettings::setUntrustedValue(QStringLiteral("version"), version);
    sendMessageToAllWindows(QStringLiteral("Renderer_CacheSetting"), QStringLiteral("version"),
                            version);
    const QHash<QString, QString> values = CommonSettings::untrustedValues();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        sendMessageToAllWindows(QStringLiteral("Renderer_CacheSetting"), it.key(), it.value());
}

// Sends one message with a key and a value to the main, notification and reminder windows. It is
// all or nothing: if one of them is gone, none receives the message, and it is dropped, not
// queued.
void GlasspaneApplication::sendMessageToAllWindows(const QString &name, const QString &key,
                                                   const QString &value)
{
    if (!m_mainWindow || !m_notificationWindow || !m_reminderWindow)
        return;
    BridgeMessage message(name);
    message.add(toCefString(key)).add(toCefString(value));
    m_mainWindow->sendProcessMessageToViews(message);
    m_notificationWindow->sendProcessMessage(message);
    m_reminderWindow->sendProcessMessage(message);
}

// The launcher hears of the first load only, whichever browser it came from. The flag is set only
// when a broker was there to take the report. The main window is told of every load while it
// exists.
void GlasspaneApplication::onBrowserLoaded(int browserId)
{
    if (!m_firstLoadReported && m_broker) {
        sendToLauncher(Leafpane::InitialContentLoaded);
        m_firstLoadReported = true;
    }
    if (m_mainWindow)
        m_mainWindow->onBrowserLoaded(browserId);
}

// The main window decides about navigation. Once it is gone, the answer is false for any URL.
bool GlasspaneApplication::acceptNavigation(int browserId, const QString &url)
{
    if (!m_mainWindow) {
        qWarning("Invalid Main Window");
        return false;
    }
    return m_mainWindow->acceptNavigation(browserId, url);
}

void GlasspaneApplication::loadUrlInTab(const QString &url)
{
    if (m_mainWindow)
        m_mainWindow->loadUrlInTab(url);
}

void GlasspaneApplication::openMailTo(const QUrl &url)
{
    if (m_mainWindow)
        m_mainWindow->openMailTo(url);
}

// ---- Courierd and Tessel -------------------------------------------------------

void GlasspaneApplication::sendToLauncher(int id, QJsonObject object)
{
    // Without a broker the message is silently dropped, so callers that do nothing else need no
    // check of their own.
    if (m_broker)
        m_broker->sendToLauncher(Leafpane::MessageId(id), object);
}

// Applies one set of credentials: first the properties and headers, then certificates, cookies and
// timers. It can run more than once. The cookie helper is created only once, while the timers are
// rebuilt for each payload that passes the checks. The viewer state is only stored here;
// onCookiesSet uses it to choose what to load first.
void GlasspaneApplication::onNginxCredentialsReceived(const CredentialPayload &payload)
{
    const char *where = "GlasspaneApplication::onNginxCredentialsReceived";
    qDebug("[%s] entered", where);
    m_viewerState = payload.viewerState;
    if (!m_broker || !m_mainWindow)
        return;
    // The connection is made only together with the helper, and onCookiesSet removes it on its
    // first run. Connecting on each payload would load the start page again whenever credentials
    // are refreshed. The signal comes from the engine's IO thread, so the automatic connection
    // queues the slot to this object's thread, where widgets may be used.
    if (!m_cookieHelper) {
        m_cookieHelper = new CookieHelper(this);
        connect(m_cookieHelper, &CookieHelper::cookiesSet, this,
                &GlasspaneApplication::onCookiesSet);
    }
    // Address and token are both required. If either is missing, the properties, certificates,
    // cookies and timers stay as they were.
    if (payload.IP.isEmpty() || payload.token.isEmpty()) {
        qWarning("[%s] invalid arguments", where);
        return;
    }

    QtWindowProperties *properties = m_windowHelper->properties();
    // Without a login token the session is to end with the viewer, and sendCloseMessage adds a
    // logout entry for it. With one, the launcher is told only when it replaces a different token:
    // a first token A is just stored, A again sends nothing, and a following B sends
    // LoginTokenChanged.
    if (payload.ltoken.isEmpty()) {
        properties->logoutOnDisconnect = true;
    } else {
        properties->rememberMeSelected = true;
        if (!m_loginToken.isEmpty() && m_loginToken != payload.ltoken)
            sendToLauncher(Leafpane::LoginTokenChanged,
                           QJsonObject{{QStringLiteral("ltoken"), payload.ltoken}});
        m_loginToken = payload.ltoken;
    }
    properties->passwordProtected = payload.autoRenew;
    properties->locale = payload.locale;
    properties->personalTokenExpiry = payload.timeout;
    m_mainWindow->sendQtProperties();

    for (ChromeWindowBase *window : {static_cast<ChromeWindowBase *>(m_mainWindow.data()),
                                     static_cast<ChromeWindowBase *>(m_notificationWindow.data()),
                                     static_cast<ChromeWindowBase *>(m_reminderWindow.data())}) {
        if (!window)
            continue;
        window->setHeaderValues(payload.locale, payload.region);
    }
    // The handlers are null until initialiseBrowsers has run.
    for (const auto &handler : {m_mainHandler, m_notificationsHandler, m_remindersHandler}) {
        if (handler)
            handler->setPhoneCertificate(payload.cert);
    }
    // The certificate is registered before the encrypted connection is opened further down, so the
    // network manager already has it by then.
    KnownPhone::remember(payload.cert);
    m_networkManager->addDeviceCert(payload.cert);
    m_browserHelper->setProxyAddress(payload.IP);

    if (m_clearCachePending) {
        qDebug("[%s] confirming cleared cache", where);
        CommonSettings::setClearCacheOnStartup(false);
        m_broker->confirmCacheCleared(payload.version);
    }

    // The token is cookie text, as in a Set-Cookie header. The same cookies go into two separate
    // stores: the jar serves the network manager's own requests, the engine's store serves the
    // pages. The engine takes them asynchronously, and its first completion starts the page load
    // through onCookiesSet.
    const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(payload.token.toUtf8());
    m_networkManager->cookieJar()->setCookiesFromUrl(cookies, m_baseUrl);
    m_cookieHelper->setCookies(cookies, m_baseUrl);

    // Opens the connection ahead of the first request, so that request need not wait for the
    // handshake. A base URL without a port means 443.
    m_networkManager->connectToHostEncrypted(m_baseUrl.host(), quint16(m_baseUrl.port(443)),
                                             QSslConfiguration::defaultConfiguration());
    setupAuthTimers(payload.token, payload.timeout, payload.autoRenew, !payload.ltoken.isEmpty());
}

// Starts again with fresh timers on each call. Deleting an old timer also removes its connections,
// so it can no longer report a renewal or a failure for credentials that have been replaced.
void GlasspaneApplication::setupAuthTimers(const QString &token, int timeout, bool autoRenew,
                                           bool hasLoginToken)
{
    delete m_personalTimer;
    m_personalTimer = new AuthTimerPersonal(m_baseUrl, m_networkManager, token, timeout, autoRenew,
                                            hasLoginToken, this);
    connect(m_personalTimer, &AuthTimer::tokenRenewed, this,
            &GlasspaneApplication::onAuthTokenPersonalRenewed);
    connect(m_personalTimer, &AuthTimer::expiryFailure, this,
            &GlasspaneApplication::onAuthTimerFailure);

    delete m_enterpriseTimer;
    m_enterpriseTimer = new AuthTimerEnterprise(m_baseUrl, m_networkManager, QString(), this);
    connect(m_enterpriseTimer, &AuthTimer::tokenRenewed, this,
            &GlasspaneApplication::onAuthTokenEnterpriseRenewed);
    // Expiry is relayed through the window helper's signal, which the EnterpriseTokenExpired
    // message also emits, so onWorkspaceLocked runs in either case.
    connect(m_enterpriseTimer, &AuthTimer::sessionExpired, m_windowHelper,
            &QtWindowHelper::authTokenEnterpriseExpired);
    connect(m_enterpriseTimer, &AuthTimer::sessionExpiryWarning, m_windowHelper,
            &QtWindowHelper::authTokenEnterpriseExpiryWarning);
    connect(m_windowHelper, &QtWindowHelper::authTokenEnterpriseLogin, m_enterpriseTimer,
            &AuthTimerEnterprise::enterpriseUnlocked, Qt::UniqueConnection);
    // Unlike the timers, both ends of this connection and the next survive a further call. Without
    // Qt::UniqueConnection, a second set of credentials would make one unlock run
    // onWorkspaceUnlocked twice.
    connect(m_windowHelper, &QtWindowHelper::authTokenEnterpriseLogin, this,
            &GlasspaneApplication::onWorkspaceUnlocked, Qt::UniqueConnection);
    connect(m_windowHelper, &QtWindowHelper::authTokenEnterpriseExpired, this,
            &GlasspaneApplication::onWorkspaceLocked, Qt::UniqueConnection);
}

// Parses text such as Authi_P=abc into a cookie named Authi_P with the value abc and updates the
// engine's store alone. Before the first credentials there is no helper, and the call does
// nothing.
void GlasspaneApplication::setEngineCookies(const QString &cookieText)
{
    if (m_cookieHelper)
        m_cookieHelper->setCookies(QNetworkCookie::parseCookies(cookieText.toUtf8()), m_baseUrl);
}

// The timer delivers the bare token, so abc becomes Authi_P=abc here. The engine's store, the
// personalTokenRenewed signal and the launcher all get that prefixed form.
void GlasspaneApplication::onAuthTokenPersonalRenewed(const QString &token)
{
    qDebug("[%s] sending renewed token", "GlasspaneApplication::onAuthTokenPersonalRenewed");
    const QString cookie = QStringLiteral("Authi_P=") + token;
    setEngineCookies(cookie);
    emit personalTokenRenewed(cookie);
    sendToLauncher(Leafpane::PersonalTokenRenewed,
                   QJsonObject{{QStringLiteral("authi_p"), cookie}});
}

void GlasspaneApplication::onAuthTokenEnterpriseRenewed(const QString &token)
{
    qDebug("[%s] sending renewed enterprise token",
           "GlasspaneApplication::onAuthTokenEnterpriseRenewed");
    const QString cookie = QStringLiteral("Authi_E=") + token;
    setEngineCookies(cookie);
    sendToLauncher(Leafpane::EnterpriseTokenRenewed,
                   QJsonObject{{QStringLiteral("authi_e"), cookie}});
    // The signal carries the bare token, whereas the engine and the launcher got it with the
    // Authi_E= prefix.
    emit m_windowHelper->authTokenEnterpriseRenewed(token);
}

void GlasspaneApplication::onWorkspaceUnlocked(const QString &token)
{
    if (!m_broker)
        return;
    sendToLauncher(Leafpane::EnterpriseTokenRenewed,
                   QJsonObject{{QStringLiteral("authi_e"), token}});
    m_broker->setWorkspaceUnlocked(true);
}

void GlasspaneApplication::onWorkspaceLocked()
{
    if (m_broker)
        m_broker->setWorkspaceUnlocked(false);
}

void GlasspaneApplication::onAuthTimerFailure()
{
    qWarning("[%s] disconnecting due to session expired auth timer failure",
             "GlasspaneApplication::onAuthTimerFailure");
    // This only asks for the disconnect. The windows and the broker go later, in
    // onMainViewDisconnectAnimationFinished.
    emit m_windowHelper->v8Disconnect();
}

void GlasspaneApplication::onApplicationActivityDetected()
{
    // Both timers are null until setupAuthTimers has run, so earlier activity is not counted.
    if (m_personalTimer)
        m_personalTimer->registerActivity();
    if (m_enterpriseTimer)
        m_enterpriseTimer->registerActivity();
}

void GlasspaneApplication::onDevedazCredentialsReceived(const QString &pemCert,
                                                        const QString &pemKey)
{
    // The certificate and key are needed twice, by the network manager for its own requests and by
    // the engine for the pages. With no engine running, only the network manager gets them here;
    // m_clientCertStore receives the same signal through its own connection.
    m_networkManager->addDevedazCert(pemCert, pemKey);
    // The engine answers the phone's request for a client certificate with it.
    if (BrowserEngine *engine = BrowserEngine::instance())
        engine->setClientIdentity(pemCert.toUtf8(), pemKey.toUtf8());
}

void GlasspaneApplication::onAppMessageReceived(int msgId, const QJsonObject &object)
{
    const char *where = "GlasspaneApplication::onAppMessageReceived";
    // Only the id: Tessel's messages may carry what must not be logged.
    qDebug("Received app message %d", msgId);
    switch (msgId) {
    case Leafpane::OpenNotifications:
        break;
    case Leafpane::RaiseViewer:
        // Raising changes only the stacking order and does not show a hidden window, so that takes
        // a second step.
        if (m_mainWindow) {
            m_mainWindow->raise();
            if (m_mainWindow->isHidden())
                m_mainWindow->showAnimated();
        }
        break;
    case Leafpane::CloseMainWindow:
        qDebug("[%s] received close main window message", where);
        emit m_windowHelper->v8Disconnect();
        break;
    case Leafpane::SetWindowGeometry:
        if (m_mainWindow) {
            // A missing or unusable field becomes 0 and a missing maximised flag becomes false.
            // For example, win-x 10.7 without a win-y gives a left edge of 10 and a top edge of 0.
            const QRect geometry(truncated(object.value(QStringLiteral("win-x"))),
                                 truncated(object.value(QStringLiteral("win-y"))),
                                 truncated(object.value(QStringLiteral("win-width"))),
                                 truncated(object.value(QStringLiteral("win-height"))));
            m_mainWindow->showWithGeometry(geometry,
                                           object.value(QStringLiteral("win-maximized")).toBool());
        }
        break;
    case Leafpane::SetTrayRect:
        qDebug("Set Hideout Geometry");
        break;
    case Leafpane::ConnectionQuality: {
        // Adding 0.5 before truncating rounds to the nearest level: 1.6 becomes 2.1 and then 2,
        // limited, while 1.4 becomes 1.9 and then 1, slow. A missing value ends as 0, good.
        const int quality =
            truncated(object.value(QStringLiteral("connection-quality")).toDouble() + 0.5);
        static const char *const names[] = {"good", "slow", "limited", "dead"};
        // The range check keeps the index inside the four names. Level 2 alone sets
        // limitedConnectivity; any other number clears it.
        qDebug("connection quality: %s", quality >= 0 && quality < 4 ? names[quality] : "unknown");
        m_windowHelper->properties()->limitedConnectivity = quality == 2;
        if (m_mainWindow)
            m_mainWindow->sendQtProperties();
        break;
    }
    case Leafpane::EnterpriseTokenExpired:
        // The timer is stopped first, since the expiry it watches for has already been reported.
        if (m_enterpriseTimer)
            m_enterpriseTimer->stopTimers();
        emit m_windowHelper->authTokenEnterpriseExpired();
        break;
    default:
        // Only the keys are logged, because the values may be the content that must stay out of
        // the log.
        qDebug() << "Unhandled application message: " << msgId << object.keys();
        break;
    }
}

// Tells the launcher how the window stood, at most once in the application's life. It needs the
// main window for the geometry and the viewer state, so it has to run before that pointer is
// cleared. Without a main window nothing is sent, but the flag is still set.
void GlasspaneApplication::sendCloseMessage()
{
    qDebug("GlasspaneApplication::sendCloseMessage");
    if (m_closeMessageSent)
        return;
    if (m_mainWindow) {
        // The rectangle's edges are inclusive, hence the + 1 in the sizes: a left edge of 100 and
        // a right edge of 899 give 899 - 100 + 1 = 800.
        const QRect rect = m_mainWindow->disconnectGeometry();
        QJsonObject message{{QStringLiteral("win-x"), rect.left()},
                            {QStringLiteral("win-y"), rect.top()},
                            {QStringLiteral("win-width"), rect.right() - rect.left() + 1},
                            {QStringLiteral("win-height"), rect.bottom() - rect.top() + 1},
                            {QStringLiteral("win-maximized"), m_mainWindow->isMaximized()},
                            {QStringLiteral("viewer-state"), m_mainWindow->stateAtDisconnect()}};
        if (m_windowHelper->properties()->logoutOnDisconnect)
            message.insert(QStringLiteral("logout"), true);
        sendToLauncher(Leafpane::ViewerClosing, message);
    }
    m_closeMessageSent = true;
    // Gives the broker a chance to write the message before the caller closes the windows and
    // releases it. Other slots may run in here; the flag is already set, so a nested call sends
    // nothing.
    QCoreApplication::processEvents();
}

// The order matters. The close message reads the main window, so it goes first; then the windows
// close, and the connections are cut before the pointers are cleared. A later call finds no main
// window and returns at once.
void GlasspaneApplication::onMainViewDisconnectAnimationFinished()
{
    if (!m_mainWindow)
        return;
    qDebug("sending Close message");
    sendCloseMessage();
    if (m_notificationWindow)
        m_notificationWindow->close();
    if (m_reminderWindow)
        m_reminderWindow->close();
    m_mainWindow->close();
    qDebug("ending mainview disconnect animation");
    disconnect(m_mainWindow, nullptr, this, nullptr);
    disconnect(m_windowHelper, nullptr, this, nullptr);
    // The progress connection has the main window as its receiver, so the two calls above do not
    // reach it; this one removes whatever is connected to the handler.
    disconnect(m_attachmentHandler, nullptr, nullptr, nullptr);
    m_mainWindow = nullptr;
    m_notificationWindow = nullptr;
    m_reminderWindow = nullptr;
    // The broker goes once the close message is written out.
    if (m_broker) {
        // Cutting the connections first keeps the broker's own disconnected signal from asking for
        // another disconnect. The deletion is deferred to the event loop, so code of the broker
        // that may still be on the call stack can return.
        m_broker->disconnect(this);
        m_broker->deleteLater();
        m_broker = nullptr;
    }
}

void GlasspaneApplication::onCourierdDisconnected()
{
    qInfo("[%s] Courierd went away", "GlasspaneApplication::onCourierdDisconnected");
    emit m_windowHelper->v8Disconnect();
}

// ---- windows -------------------------------------------------------------------

void GlasspaneApplication::onMainWindowInitialContentShown()
{
    // Loading goes in stages to get the first page up early. The main window loads its queued
    // content only now, and its hiddenTabsLoaded signal then starts the notification and reminder
    // pages in onHiddenTabsLoaded.
    sendToLauncher(Leafpane::InitialContentShown);
    if (m_mainWindow)
        m_mainWindow->loadQueued();
}

void GlasspaneApplication::onHiddenTabsLoaded()
{
    if (m_notificationWindow)
        m_notificationWindow->loadUrl(m_notificationsUrl);
    if (m_reminderWindow)
        m_reminderWindow->loadUrl(m_remindersUrl);
}

void GlasspaneApplication::onMainViewCloseAnimationFinished()
{
    qDebug("GlasspaneApplication::onMainViewCloseAnimationFinished");
    sendToLauncher(Leafpane::CloseAnimationFinished);
    if (m_mainWindow) {
        // The window is hidden before it gets its normal geometry back, so the jump from the end
        // of the animation is not seen.
        m_mainWindow->hide();
        m_mainWindow->setGeometry(m_mainWindow->restoreGeometry());
    }
}

void GlasspaneApplication::onMainWindowInitialContentLoaded(bool success)
{
    qDebug("Main window content load %s", success ? "succeeded" : "failed");
    if (success)
        return;
    // The setting outlives this run: the constructor reads it at the next start, and the following
    // credentials reset it and confirm the cleared cache.
    CommonSettings::setClearCacheOnStartup(true);
    emit m_windowHelper->v8Disconnect();
}

// The first completed hand-over of cookies starts the first page. The slot disconnects itself
// before anything else, because renewed tokens go through the same helper and their signal would
// load the page again. A stored viewer state takes precedence over the base URL and is dropped
// after use.
void GlasspaneApplication::onCookiesSet()
{
    disconnect(m_cookieHelper, &CookieHelper::cookiesSet, this,
               &GlasspaneApplication::onCookiesSet);
    if (!m_mainWindow)
        return;
    if (m_viewerState.isEmpty()) {
        m_mainWindow->loadUrl(m_baseUrl);
    } else {
        m_mainWindow->load(m_viewerState);
        m_viewerState = QJsonObject();
    }
}

void GlasspaneApplication::onSecondaryViewAboutToShow()
{
    // The check for the active window keeps a toast from activating a view while the user is
    // working in another window.
    if (m_mainWindow && m_mainWindow->isActiveWindow()) {
        qDebug("about to steal focus!");
        m_mainWindow->activateCurrentView();
    }
}

// ---- the pages' calls ----------------------------------------------------------

namespace {

// Limits what a page's link can launch outside the viewer to web addresses. QUrl lower-cases the
// scheme, so HTTPS passes as https, while file, mailto or text without a scheme is refused.
bool isWebUrl(const QString &url)
{
    const QString scheme = QUrl(url).scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

void GlasspaneApplication::onDevedazHttpLinkClicked(const QString &url)
{
    if (m_broker && isWebUrl(url))
        m_broker->shellLaunch(QUrl(url));
}

void GlasspaneApplication::onWorkHttpLinkClicked(const QString &url)
{
    if (m_broker && isWebUrl(url))
        m_broker->openUrlInWorkBrowser(url);
}

void GlasspaneApplication::onBrowserStart(const QString &user, const QString &pass,
                                          const QString &url)
{
    m_browserHelper->start(user, pass, url);
}

void GlasspaneApplication::onBrowserStop()
{
    m_browserHelper->stop();
}

void GlasspaneApplication::onBrowserOpenUrl(const QString &url)
{
    m_browserHelper->openUrl(url);
}

void GlasspaneApplication::onBrowserActiveChanged(bool active)
{
    // The property has to be updated before sendQtProperties, which passes the current values on.
    m_windowHelper->properties()->browserHelperActive = active;
    if (m_mainWindow)
        m_mainWindow->sendQtProperties();
}

void GlasspaneApplication::onBrowserLaunchChromeNotFound()
{
    if (m_mainWindow)
        m_mainWindow->browserLaunchChromeNotFound();
}

// A leading slash means the root of the host; anything else is appended to the base URL. With a
// base path of /app/, the text /files/a gives /files/a on that host, and files/a gives
// /app/files/a. The attachment's text is appended without being parsed as a URL, so its escapes
// stay as they were.
QString GlasspaneApplication::attachmentUrl(const QUrl &baseUrl, const QString &url)
{
    if (url.startsWith(QLatin1Char('/')))
        return baseUrl.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment)
                   .resolved(QUrl(QStringLiteral("/")))
                   .toString() +
               url.mid(1);
    return baseUrl.toString() + url;
}

void GlasspaneApplication::onDownloadAttachment(const QString &url)
{
    if (!m_mainWindow)
        return;
    // The target file and the chosen flag are read from the main window at the time of the
    // request, so the save dialog has to be answered before the page asks for the download.
    m_attachmentHandler->downloadAttachment(attachmentUrl(m_baseUrl, url),
                                            m_mainWindow->saveFileResult(),
                                            m_mainWindow->saveFileChosen());
}

void GlasspaneApplication::onRequestNativeFileTransfer(const QString &notifyString)
{
    if (!m_mainWindow)
        return;
    // A chosen file takes precedence; the folder counts only when the file result is empty.
    const QString destination = m_mainWindow->saveFileResult().isEmpty()
                                    ? m_mainWindow->saveFolderResult()
                                    : m_mainWindow->saveFileResult();
    QList<QUrl> dragged;
    for (const QString &file : qAsConst(m_draggedFiles))
        dragged << QUrl(file);
    m_downloadQueue->addTransfer(notifyString, destination, m_mainWindow->saveFileChosen(),
                                 dragged);
    // Only an idle queue has to be started. A busy one just gets the new entry.
    if (!m_downloadQueue->isBusy())
        m_downloadQueue->startDownloadNextQueue();
}

void GlasspaneApplication::onFileTransferProgressChanged(const QString &info)
{
    if (!m_mainWindow)
        return;
    // The views first get the single change as a message, then the whole transfer status through
    // the properties, which are refreshed before they are sent.
    m_mainWindow->sendMessageToViews(QStringLiteral("fileTransferProgressChanged"), info);
    m_windowHelper->properties()->fileManagerTransfers = m_downloadQueue->transferStatus();
    m_mainWindow->sendQtProperties();
}

void GlasspaneApplication::onSendMoveFilesRequest(const QString &source, const QString &destination)
{
    if (m_broker)
        m_broker->moveFile(source, destination);
}

void GlasspaneApplication::onNativeTransferControl(const QString &command, int transferId,
                                                   const QString &value)
{
    m_downloadQueue->fileTransferControl(command, transferId, value);
}

void GlasspaneApplication::onLogoutOnDisconnectChanged(bool logout)
{
    if (m_broker)
        sendToLauncher(Leafpane::LogoutOnDisconnectChanged,
                       QJsonObject{{QStringLiteral("remember-me"), logout}});
}

void GlasspaneApplication::onSettingSet(const QString &setting, const QString &value)
{
    if (!m_broker)
        return;
    m_broker->setSetting(setting, value);
    // The autostart setting goes to the broker a second time through setAutostart and is not sent
    // to the pages. Other settings are sent to the windows, so that pages there learn the new
    // value.
    if (setting == QLatin1String("autostart"))
        m_broker->setAutostart(value);
    else
        sendMessageToAllWindows(QStringLiteral("Renderer_CacheSetting"), setting, value);
}

void GlasspaneApplication::onStorageValueSet(const QString &key, const QString &value)
{
    // The value is only relayed and not kept here. The window whose page set it receives it as
    // well.
    sendMessageToAllWindows(QStringLiteral("Renderer_Storage"), key, value);
}
