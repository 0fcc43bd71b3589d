/*
 * Puts together the viewer's windows, network manager and broker link, then runs on their signals.
 * Credentials from the broker set addresses and cookies, start the first page load or reload the
 * pages, and start the token timers anew. App messages steer the main window, and renewed tokens
 * go back to the launcher. The three windows share one network manager and so one cookie jar.
 * Quitting runs cleanUp(), which sends the close message before it deletes the window and the
 * broker that the message needs.
 */
#include "LeafpaneApplication.h"

#include "AllStrings.h"
#include "AttachmentHandler.h"
#include "BrowserHelper.h"
#include "CommonSettings.h"
#include "CredentialPayload.h"
#include "ViewerArguments.h"
#include "auth/AuthCookieJar.h"
#include "auth/AuthTimer.h"
#include "debugconfig/TesselConfig.h"
#include "invoke/InvokeBrokerClient.h"
#include "mainview/MainWindow.h"
#include "notificationview/NotificationWindow.h"
#include "notificationview/ReminderWindow.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "services/SettingService.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QAbstractNetworkCache>
#include <QDebug>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebSettings>

#include <cmath>
#include <limits>

// The pages built into the library (qrc:/src/www/): the connection-drop
// overlay, the loading page and the two disconnect icons.
static void registerLeafpaneResources()
{
    // The macro declares a function at this place, so it cannot be used inside a namespace. That
    // is why this helper stands outside the anonymous one below.
    Q_INIT_RESOURCE(leafpane);
}

namespace {

using Leafpane::InvokeBrokerClient;

// A number of an app message as an int: truncated, 0 when missing, not a
// number or out of range.
int intMember(const QJsonObject &object, const char *name)
{
    const double value = object.value(QLatin1String(name)).toDouble(0);
    // Casting a double that does not fit an int is undefined, so the range is checked first. The
    // bounds lie one beyond the int range because the cast drops the fraction: 2147483647.9 passes
    // and gives 2147483647, while 2147483648 gives 0.
    if (!std::isfinite(value) || value <= double(std::numeric_limits<int>::min()) - 1 ||
        value >= double(std::numeric_limits<int>::max()) + 1)
        return 0;
    return int(value);
}

// An app message for the log: the values of members that may hold a token
// or another secret are left out.
QString loggable(const QJsonObject &object)
{
    // These are matched as parts of a member's name in any case, so "ltoken" is caught by "token"
    // and "authi_p" by "authi". Names of top-level members are compared, not the values.
    static const char *secret[] = {"token", "authi", "cookie", "pass", "key", "secret"};
    // The caller's object is const, so a copy is changed. Values are replaced and no member is
    // removed, which keeps the iterator valid and still shows in the log that the member was
    // there.
    QJsonObject shown = object;
    for (auto it = shown.begin(); it != shown.end(); ++it) {
        for (const char *word : secret) {
            if (it.key().contains(QLatin1String(word), Qt::CaseInsensitive)) {
                it.value() = QStringLiteral("<hidden>");
                break;
            }
        }
    }
    return QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact));
}

QString qualityName(int quality)
{
    // The app message handler passes -1 for a value it cannot round, which ends up in the default
    // case.
    switch (quality) {
    case 0:
        return QStringLiteral("good");
    case 1:
        return QStringLiteral("slow");
    case 2:
        return QStringLiteral("limited");
    case 3:
        return QStringLiteral("dead");
    default:
        return QStringLiteral("unknown");
    }
}

QRect availableGeometry()
{
    // There may be no primary screen; the windows then get a null rectangle.
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// QUrl keeps the scheme in lower case, so "HTTPS:" passes as well. An address without a scheme
// fails, as do file: and mailto:.
bool isWebScheme(const QUrl &url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

} // namespace

LeafpaneApplication::LeafpaneApplication(int &argc, char **argv) : TesselApplication(argc, argv)
{
    const ViewerArguments arguments(argc, argv);
    // Nothing is built in either of these two cases; only the second leaves a text in
    // m_argumentsError. The destructor still calls cleanUp(), which therefore has to work without
    // windows, timers or broker.
    if (!arguments.isValid())
        return;
    if (!arguments.errorString().isEmpty()) {
        m_argumentsError = arguments.errorString();
        return;
    }
    build(arguments);
}

LeafpaneApplication::~LeafpaneApplication()
{
    // Usually the second run, after the one from onAppQuitting(); the pointers are null by then
    // and the deletes do nothing. The debug container goes last because the windows were given the
    // tab widget inside it.
    cleanUp();
    delete m_debugContainer;
}

void LeafpaneApplication::build(const ViewerArguments &arguments)
{
    registerLeafpaneResources();
    // The windows start hidden and pop-ups come and go, so closing the last visible one must not
    // end the program yet. The SetWindowGeometry and CloseMainWindow messages turn this on.
    setQuitOnLastWindowClosed(false);
    m_baseUrl = QUrl(arguments.baseUrl());
    m_notificationsUrl = QUrl(arguments.baseUrl() + QStringLiteral("notifications"));
    m_remindersUrl = QUrl(arguments.baseUrl() + QStringLiteral("reminders"));

    // The link to Courierd: it confirms the launch and asks for the desktop
    // certificate, then for the phone's credentials.
    m_broker = new InvokeBrokerClient(new AnonymousLocalClientHelper, arguments.proxyClientId(),
                                      arguments.launchedByProxyClientId(), this);
    // Connected before initialize(), and the Nginx slot before its request, so that no answer is
    // missed. Both slots use the network manager, and the second also the windows, which are made
    // further down; answers must therefore not be handled before build() has made them.
    connect(m_broker, &InvokeBrokerClient::receivedDevedazCredentials, this,
            &LeafpaneApplication::onDevedazCrendentialsReceived);
    m_broker->setServerName(arguments.anonymousClient());
    m_broker->initialize();
    connect(m_broker, &InvokeBrokerClient::receivedNginxCredentials, this,
            &LeafpaneApplication::onNginxCredentialsReceived);
    connect(m_broker, &LocalClient::disconnected, this,
            &LeafpaneApplication::onCourierdDisconnected);
    m_broker->requestNginxCredentials();
    connect(m_broker, &InvokeBrokerClient::appMessageReceived, this,
            &LeafpaneApplication::onAppMessageReceived);

    m_networkManager = new NetworkAccessManager(this);
    // The manager takes ownership of the jar. Cookies stored there once serve the requests of the
    // windows, the attachment downloads and the auth timers.
    m_networkManager->setCookieJar(new AuthCookieJar);

    m_settingService = new SettingService(true, this);
    connect(m_settingService, &SettingService::settingSet, this,
            &LeafpaneApplication::onSettingSet);
    m_browserService = new BrowserHelper(m_broker, this);

    // Stays null unless one of the three inspectors is switched on, and the windows are then made
    // without tabs. The container is first shown when the initial load has ended.
    QTabWidget *inspectorTabs = nullptr;
    if (TesselConfig::debugConnectionWindowInspector() ||
        TesselConfig::debugMainWindowInspector() || TesselConfig::debugReminderWindowInspector()) {
        m_debugContainer = new QWidget;
        auto *layout = new QVBoxLayout(m_debugContainer);
        layout->setSpacing(0);
        layout->setContentsMargins(0, 0, 0, 0);
        inspectorTabs = new QTabWidget;
        layout->addWidget(inspectorTabs);
    }

    const QRect available = availableGeometry();
    m_notificationWindow = new NotificationWindow(
        m_notificationsUrl, m_networkManager, m_settingService, available,
        TesselConfig::debugNotificationWindowInspector(), nullptr, inspectorTabs);
    m_reminderWindow =
        new ReminderWindow(m_remindersUrl, m_networkManager, m_settingService, available,
                           TesselConfig::debugReminderWindowInspector(), nullptr, inspectorTabs);
    // The casts give both pointers the same type, without which the braces could not form a list
    // to loop over.
    for (NotificationBaseWindow *popup :
         {static_cast<NotificationBaseWindow *>(m_notificationWindow),
          static_cast<NotificationBaseWindow *>(m_reminderWindow)}) {
        connect(popup, &NotificationBaseWindow::aboutToShow, this,
                &LeafpaneApplication::onSecondaryViewAboutToShow);
        connect(popup, &NotificationBaseWindow::notificationOpened, this,
                &LeafpaneApplication::onNotificationOpened);
        popup->hide();
    }

    m_mainWindow = new MainWindow(m_baseUrl, m_networkManager, available,
                                  TesselConfig::debugMainWindowInspector(), nullptr, inspectorTabs);
    // The main window sees every event of the program: the user's activity.
    installEventFilter(m_mainWindow);
    // Needs all three windows, since it also links the main window's signals to the pop-ups.
    connectMainWindow();

    m_closeAllowed = true;
    // The handler becomes a child of the main window, so cleanUp() deletes it before the window;
    // the other way round its pointer would be left dangling.
    m_attachmentHandler = new AttachmentHandler(m_mainWindow, m_broker, m_networkManager);
    connect(m_attachmentHandler, &AttachmentHandler::attachmentProgressChanged, m_mainWindow,
            &TesselWindow::onAttachmentProgressChanged);
    connect(m_mainWindow, &MainWindow::devedazHttpLinkClicked, this,
            &LeafpaneApplication::onDevedazHttpLinkClicked);
    connect(m_mainWindow, &MainWindow::workHttpLinkClicked, this,
            &LeafpaneApplication::onWorkHttpLinkClicked);
    connect(m_mainWindow, &TesselWindow::sendInvokeBrokerMoveFilesRequest, m_attachmentHandler,
            &AttachmentHandler::onReceivedMoveFilesRequest);
    setDemoMode(false);
}

void LeafpaneApplication::connectMainWindow()
{
    // To be called once for a window: the connections are not unique, and a second call would run
    // each slot twice per signal.
    MainWindow *window = m_mainWindow;
    connect(window, &TesselWindow::closeAnimationFinished, this,
            &LeafpaneApplication::onMainViewCloseAnimationFinished);
    connect(window, &MainWindow::disconnectAnimationFinished, this,
            &LeafpaneApplication::onMainViewDisconnectAnimationFinished);
    connect(window, &BaseView::linkClicked, this, &LeafpaneApplication::linkClicked);
    connect(window, &TesselWindow::dashboardLoaded, this,
            &LeafpaneApplication::onMainWindowInitialContentLoaded);
    connect(window, &MainWindow::initialContentShown, this,
            &LeafpaneApplication::onMainWindowInitialContentShown);
    // aboutToQuit comes while the windows and the broker still exist, so the close message can
    // still be sent.
    connect(this, &QCoreApplication::aboutToQuit, this, &LeafpaneApplication::onAppQuitting);
    // A page's window object is emptied when a new page loads, and the objects added to it are
    // lost. They are therefore added again on each of these signals instead of once.
    connect(window, &MainWindow::javaScriptWindowObjectCleared, this,
            &LeafpaneApplication::registerJavaScriptObjects);
    connect(window, &TesselWindow::authTokenEnterpriseRenewed, this,
            &LeafpaneApplication::onWorkspaceUnlocked);
    connect(window, &TesselWindow::authTokenEnterpriseExpired, this,
            &LeafpaneApplication::onWorkspaceLocked);
    // The main window is the hub for token and connection state: an expiry or renewal raised
    // there, by whichever source, is passed on so that the pop-ups agree with it.
    for (NotificationBaseWindow *popup :
         {static_cast<NotificationBaseWindow *>(m_notificationWindow),
          static_cast<NotificationBaseWindow *>(m_reminderWindow)}) {
        connect(window, &TesselWindow::authTokenEnterpriseExpired, popup,
                &NotificationBaseWindow::authTokenEnterpriseExpired);
        connect(window, &TesselWindow::authTokenPersonalExpired, popup,
                &NotificationBaseWindow::authTokenPersonalExpired);
        connect(window, &TesselWindow::authTokenEnterpriseRenewed, popup,
                &NotificationBaseWindow::authTokenEnterpriseRenewed);
        connect(window, &TesselWindow::authTokenPersonalRenewed, popup,
                &NotificationBaseWindow::authTokenPersonalRenewed);
        connect(window, &TesselWindow::deviceDisconnected, popup,
                &NotificationBaseWindow::handleDeviceDisconnected);
    }
    connect(window, &TesselWindow::signal_authTokenEnterpriseLogin, this,
            &LeafpaneApplication::onAuthTokenEnterpriseLogin);
    connect(window, &TesselWindow::authTokenPersonalExpired, this,
            &LeafpaneApplication::onAuthTokenPersonalExpired);
    connect(window, &MainWindow::applicationActivityDetected, this,
            &LeafpaneApplication::onApplicationActivityDetected);
    for (NotificationBaseWindow *popup :
         {static_cast<NotificationBaseWindow *>(m_notificationWindow),
          static_cast<NotificationBaseWindow *>(m_reminderWindow)})
        connect(popup, &NotificationBaseWindow::applicationActivityDetected, this,
                &LeafpaneApplication::onApplicationActivityDetected);
    // onAuthTokenPersonalRenewed() emits this with the cookie text, so the main window learns of a
    // renewal made by the timer.
    connect(this, &TesselApplication::personalTokenRenewed, window,
            &TesselWindow::onAuthTokenPersonalRenewedFromTimer);
    connect(window, &MainWindow::filePathOpen, this, &LeafpaneApplication::onFilePathOpen);
    connect(window, &TesselWindow::logoutOnDisconnectChanged, this,
            &LeafpaneApplication::onLogoutOnDisconnectChanged);
}

// --- app messages from Tessel ---

void LeafpaneApplication::onAppMessageReceived(int msgid, const QJsonObject &msgObj)
{
    qDebug("[%s] app message %d", "LeafpaneApplication::onAppMessageReceived", msgid);
    switch (msgid) {
    case Leafpane::OpenNotifications:
        qDebug("Open notifications");
        if (m_notificationWindow)
            m_notificationWindow->showTrayNotifications();
        break;
    case Leafpane::RaiseViewer:
        bringMainWindowForward();
        break;
    case Leafpane::CloseMainWindow:
        qDebug("[%s] received close main window message",
               "LeafpaneApplication::onAppMessageReceived");
        setQuitOnLastWindowClosed(true);
        if (m_mainWindow)
            m_mainWindow->disconnect();
        break;
    case Leafpane::SetWindowGeometry:
        // Missing or unusable numbers become 0 through intMember(), and a missing "win-maximized"
        // counts as false. Once the window has its place, closing the last window may end the
        // program.
        if (m_mainWindow)
            m_mainWindow->showWithGeometry(
                QRect(intMember(msgObj, "win-x"), intMember(msgObj, "win-y"),
                      intMember(msgObj, "win-width"), intMember(msgObj, "win-height")),
                msgObj.value(QStringLiteral("win-maximized")).toBool(false));
        setQuitOnLastWindowClosed(true);
        break;
    case Leafpane::SetTrayRect:
        if (m_mainWindow)
            m_mainWindow->setTrayGeometry(
                QRect(intMember(msgObj, "rect-x"), intMember(msgObj, "rect-y"),
                      intMember(msgObj, "rect-width"), intMember(msgObj, "rect-height")));
        break;
    case Leafpane::SetDemoMode:
        setDemoMode(msgObj.value(QStringLiteral("demoMode")).toBool(false));
        break;
    case Leafpane::ConnectionQuality: {
        // A missing or non-numeric value counts as 0, which is good. With 2.4 the sum is 2.9 and
        // the cast gives 2, limited. A value of 1e9 or more would be out of place for the cast and
        // becomes -1, which is neither limited nor dead.
        const double value = msgObj.value(QStringLiteral("connection-quality")).toDouble(0);
        // Rounded to the nearest quality; 2.6 is dead.
        const int quality = std::isfinite(value) && std::abs(value) < 1e9 ? int(value + 0.5) : -1;
        qDebug().noquote() << "connection quality: " + qualityName(quality);
        if (!m_mainWindow)
            break;
        m_mainWindow->setDeviceName(msgObj.value(QStringLiteral("device-name")).toString());
        m_mainWindow->setLimitedConnectivity(quality == 2);
        // Repeated reports of a dead connection leave the overlay that is up alone. The flag is
        // cleared when new credentials have reloaded the pages, and the next loss shows the
        // overlay again.
        if (quality == 3 && !m_disconnectOverlayShown)
            handleConnectionDead();
        break;
    }
    case Leafpane::EnterpriseTokenExpired:
        // The timers stop first, as the session they watch is over. Emitting the window's own
        // signal then takes the same path as an expiry found by the timer: the pop-ups are told
        // and the broker marks the workspace locked.
        if (m_enterpriseTimer)
            m_enterpriseTimer->stopTimers();
        if (m_mainWindow)
            emit m_mainWindow->authTokenEnterpriseExpired();
        break;
    default:
        qDebug().noquote() << "Unhandled application message: " + loggable(msgObj);
        break;
    }
}

void LeafpaneApplication::setDemoMode(bool on)
{
    qDebug() << "Setting demo mode: " << on;
    if (m_mainWindow)
        m_mainWindow->setDemoMode(on);
}

// --- credentials ---

void LeafpaneApplication::onNginxCredentialsReceived(const CredentialPayload &payload)
{
    static const char kWhere[] = "LeafpaneApplication::onNginxCredentialsReceived";
    qDebug("[%s] entered", kWhere);
    // Done before the checks below, so the overlay changes its text even when the credentials turn
    // out to be unusable.
    if (m_disconnectOverlayShown) {
        m_mainWindow->setOverlayConnectionStatus(AllStrings::Reconnecting());
        m_mainWindow->setOverlayProcessing(false, true);
    }
    // Leaves before any address, cookie or timer is touched; pages already open keep working with
    // the earlier credentials.
    if (payload.IP.isEmpty() || payload.token.isEmpty()) {
        qDebug("[%s] invalid arguments", kWhere);
        return;
    }
    // The same credentials again while the first pages load would cut those
    // loads short with new pages; the pages go on loading with what they have.
    if (m_initialLoadStarted && !m_initialLoadEnded && payload == m_appliedCredentials) {
        qDebug("[%s] the same credentials while the first pages load: loading on", kWhere);
        return;
    }

    if (payload.ltoken.isEmpty()) {
        m_mainWindow->setLogoutOnDisconnect(true);
    } else {
        m_mainWindow->setLoginToken(payload.ltoken);
        m_mainWindow->setRememberMeSelected(true);
        // Credentials can arrive many times. Removing the old connection first keeps exactly one;
        // otherwise one change of the login token would be sent to the launcher several times.
        QObject::disconnect(m_mainWindow, &TesselWindow::loginTokenChanged, this,
                            &LeafpaneApplication::onLoginTokenChanged);
        connect(m_mainWindow, &TesselWindow::loginTokenChanged, this,
                &LeafpaneApplication::onLoginTokenChanged);
    }
    m_mainWindow->setPersonalTokenExpiry(payload.timeout);
    m_mainWindow->setPasswordProtected(payload.autoRenew);
    for (BaseView *window :
         {static_cast<BaseView *>(m_mainWindow), static_cast<BaseView *>(m_notificationWindow),
          static_cast<BaseView *>(m_reminderWindow)}) {
        window->setLocale(payload.locale);
        window->setRegion(payload.region);
    }

    // The old values are read before they are overwritten. They are null until the first
    // credentials, which therefore clear nothing. A later change, say from "en" to "fr", empties
    // the memory caches so that content fetched for the old language or region is not shown again.
    const QString oldLocale = m_networkManager->locale();
    const QString oldRegion = m_networkManager->region();
    m_networkManager->setLocale(payload.locale);
    m_networkManager->setRegion(payload.region);
    if ((!oldLocale.isNull() && oldLocale != payload.locale) ||
        (!oldRegion.isNull() && oldRegion != payload.region))
        QWebSettings::clearMemoryCaches();

    m_networkManager->addDeviceCert(payload.cert);
    m_browserService->setProxyAddress(payload.IP);

    // Without a cache the whole step is skipped, and with it the confirmation that clearCache()
    // sends to the broker.
    if ((payload.clearCache || CommonSettings::clearCacheOnStartup()) &&
        m_networkManager->cache()) {
        qDebug("[%s] clearing cache", kWhere);
        clearCache(payload);
    }

    if (m_baseUrl.host() != payload.IP) {
        qDebug("[%s] change in ip address (%s -> %s)", kWhere,
               m_baseUrl.host().toLocal8Bit().constData(), payload.IP.toLocal8Bit().constData());
        m_baseUrl.setHost(payload.IP);
        m_notificationsUrl.setHost(payload.IP);
        m_remindersUrl.setHost(payload.IP);
    }

    // Has to follow the change of host: the jar files the cookies under m_baseUrl, and
    // cookieText() later looks them up with the same address. Stored under the old host, they
    // would not be sent to the new one.
    m_networkManager->cookieJar()->setCookiesFromUrl(
        QNetworkCookie::parseCookies(payload.token.toUtf8()), m_baseUrl);
    m_currentAddress = payload.IP;
    // Kept for the comparison near the top of this method, which ignores a repeat while the first
    // pages load.
    m_appliedCredentials = payload;
    // Opens the encrypted connection ahead of the page requests, which can then use it. Port 443
    // is taken when the address names none. The device certificate has to be in the manager before
    // this.
    m_networkManager->connectToHostEncrypted(m_baseUrl.host(), quint16(m_baseUrl.port(443)));

    // Later credentials reuse the windows. The pages are pointed at the new addresses, the pop-ups
    // included, and the overlay's state is reset: its action is no longer listened to, and a new
    // loss can be reported.
    if (m_initialLoadStarted) {
        qDebug("Reloading??");
        m_mainWindow->reloadViews(payload.IP, m_baseUrl);
        m_notificationWindow->redirect(m_notificationsUrl);
        m_reminderWindow->redirect(m_remindersUrl);
        emit m_mainWindow->deviceReconnected();
        QObject::disconnect(m_mainWindow, &TesselWindow::overlayAction, this,
                            &LeafpaneApplication::onOverlayAction);
        m_disconnectOverlayShown = false;
    } else {
        // Set before the loads start, so that credentials arriving from now on are either
        // recognised as a repeat or lead to a reload, not to a second first load.
        m_initialLoadStarted = true;
        m_mainWindow->loadInitialContent();
        m_notificationWindow->loadContent();
        m_reminderWindow->loadContent();
    }
    // Comes last because the timers are given m_baseUrl, which must already name the new host. The
    // last argument is true when a login token came with the credentials.
    startAuthTimers(payload.token, payload.timeout, payload.autoRenew, !payload.ltoken.isEmpty());
}

void LeafpaneApplication::onDevedazCrendentialsReceived(const QString &pemCert,
                                                        const QString &pemKey)
{
    m_networkManager->addDevedazCert(pemCert, pemKey);
}

void LeafpaneApplication::clearCache(const CredentialPayload &payload)
{
    if (QAbstractNetworkCache *cache = m_networkManager->cache())
        cache->clear();
    m_broker->confirmCacheCleared(payload.version);
}

// --- the first load ---

void LeafpaneApplication::onMainWindowInitialContentLoaded(bool success)
{
    // Both success and a second failure go on to the end, so the launcher hears that loading is
    // over either way. The counter is 0 at the first failure, which empties the cache, loads again
    // and returns without a report; at the second it is 1 and the load is given up.
    if (success) {
        qDebug("Main window content load succeeded");
    } else if (m_loadFailures++ == 0) {
        qDebug("Main window content load failed - retrying the load");
        if (QAbstractNetworkCache *cache = m_networkManager->cache())
            cache->clear();
        m_mainWindow->reloadViews(m_currentAddress, m_baseUrl);
        m_notificationWindow->redirect(m_notificationsUrl);
        m_reminderWindow->redirect(m_remindersUrl);
        return;
    } else {
        qDebug("Main window content load failed again - aborting");
    }
    // From here on, credentials equal to the applied ones are no longer ignored and reload the
    // pages.
    m_initialLoadEnded = true;
    m_broker->sendToLauncher(Leafpane::InitialContentLoaded);
    if (m_debugContainer)
        m_debugContainer->showNormal();
}

void LeafpaneApplication::onMainWindowInitialContentShown()
{
    m_broker->sendToLauncher(Leafpane::InitialContentShown);
}

// --- tokens ---

void LeafpaneApplication::startAuthTimers(const QString &token, int timeout, bool autoRenew,
                                          bool remembered)
{
    // A timer is tied to the address and token it was made with, so new credentials need new
    // timers. Deleting the old one also ends its connections, and deleting null at the first call
    // does nothing.
    delete m_personalTimer;
    m_personalTimer = new AuthTimerPersonal(m_baseUrl, m_networkManager, token, timeout, autoRenew,
                                            remembered, this);
    connect(m_personalTimer, &AuthTimer::tokenRenewed, this,
            &LeafpaneApplication::onAuthTokenPersonalRenewed);
    connect(m_personalTimer, &AuthTimer::expiryFailure, this,
            &LeafpaneApplication::onAuthTimerFailure);

    delete m_enterpriseTimer;
    // The credentials carry no enterprise token, so this timer starts with an empty one. The main
    // window's login signal reaches it through enterpriseUnlocked below.
    m_enterpriseTimer = new AuthTimerEnterprise(m_baseUrl, m_networkManager, QString(), this);
    connect(m_enterpriseTimer, &AuthTimer::tokenRenewed, this,
            &LeafpaneApplication::onAuthTokenEnterpriseRenewed);
    // Connected to a signal of the main window rather than to a slot, so an expiry spreads to the
    // pop-ups and the broker from there.
    connect(m_enterpriseTimer, &AuthTimer::sessionExpired, m_mainWindow,
            &TesselWindow::authTokenEnterpriseExpired);
    connect(m_enterpriseTimer, &AuthTimer::sessionExpiryWarning, m_notificationWindow,
            &NotificationBaseWindow::authTokenEnterpriseExpiryWarning);
    connect(m_mainWindow, &TesselWindow::signal_authTokenEnterpriseLogin, m_enterpriseTimer,
            &AuthTimerEnterprise::enterpriseUnlocked);
}

QString LeafpaneApplication::cookieText(const char *name) const
{
    const QByteArray wanted(name);
    // Asks for the cookies that would be sent to m_baseUrl and returns the first match as
    // "name=value", without path, expiry or other attributes. A null string means there is no such
    // cookie.
    for (const QNetworkCookie &cookie : m_networkManager->cookieJar()->cookiesForUrl(m_baseUrl)) {
        if (cookie.name() == wanted)
            return QString::fromUtf8(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
    }
    return QString();
}

void LeafpaneApplication::onAuthTokenPersonalRenewed()
{
    // The timer's signal carries no token, so the cookie is read back from the shared jar. When it
    // is not there, neither the window nor the launcher is told.
    const QString cookie = cookieText(AuthCookies::kPersonal);
    qDebug("[%s] sending renewed token, found = %s",
           "LeafpaneApplication::onAuthTokenPersonalRenewed", cookie.isEmpty() ? "false" : "true");
    if (cookie.isEmpty())
        return;
    emit personalTokenRenewed(cookie);
    QJsonObject message{{QStringLiteral("authi_p"), cookie}};
    m_broker->sendToLauncher(Leafpane::PersonalTokenRenewed, message);
}

void LeafpaneApplication::onAuthTokenEnterpriseRenewed()
{
    // The empty string makes the method below look up the cookie. The signal after it reaches the
    // pop-ups and, through onWorkspaceUnlocked(), the broker.
    sendUpdatedEnterpriseTokenToTesselApplication(QString());
    emit m_mainWindow->authTokenEnterpriseRenewed(QString());
}

void LeafpaneApplication::onAuthTokenEnterpriseLogin(const QString &token)
{
    sendUpdatedEnterpriseTokenToTesselApplication(token);
}

void LeafpaneApplication::sendUpdatedEnterpriseTokenToTesselApplication(const QString &token)
{
    // A login brings its token along, and that one is used; a renewal passes none and the cookie
    // from the jar takes its place. With neither, no message is sent.
    const QString text = token.isEmpty() ? cookieText(AuthCookies::kEnterprise) : token;
    qDebug("[%s] sending renewed enterprise token, found = %s",
           "LeafpaneApplication::sendUpdatedEnterpriseTokenToTesselApplication",
           text.isEmpty() ? "false" : "true");
    if (text.isEmpty())
        return;
    QJsonObject message{{QStringLiteral("authi_e"), text}};
    m_broker->sendToLauncher(Leafpane::EnterpriseTokenRenewed, message);
}

void LeafpaneApplication::onAuthTokenPersonalExpired()
{
    m_broker->sendToLauncher(Leafpane::PersonalTokenExpired);
}

void LeafpaneApplication::onLoginTokenChanged()
{
    QJsonObject message{{QStringLiteral("ltoken"), m_mainWindow->loginToken()}};
    m_broker->sendToLauncher(Leafpane::LoginTokenChanged, message);
}

void LeafpaneApplication::onLogoutOnDisconnectChanged(bool logout)
{
    QJsonObject message{{QStringLiteral("remember-me"), logout}};
    m_broker->sendToLauncher(Leafpane::LogoutOnDisconnectChanged, message);
}

void LeafpaneApplication::onWorkspaceUnlocked()
{
    // This and onWorkspaceLocked() hang on the main window's enterprise signals, so the broker's
    // state follows logins, renewals and expiries from the timer or the launcher alike.
    m_broker->setWorkspaceUnlocked(true);
}

void LeafpaneApplication::onWorkspaceLocked()
{
    m_broker->setWorkspaceUnlocked(false);
}

void LeafpaneApplication::onAuthTimerFailure()
{
    qDebug("[%s] disconnecting due to session expired auth timer failure",
           "LeafpaneApplication::onAuthTimerFailure");
    m_mainWindow->disconnect();
}

void LeafpaneApplication::onApplicationActivityDetected()
{
    // Activity in any of the three windows ends up here and counts for both sessions. The timers
    // do not exist before the first accepted credentials, nor after cleanUp().
    if (m_personalTimer)
        m_personalTimer->registerActivity();
    if (m_enterpriseTimer)
        m_enterpriseTimer->registerActivity();
}

// --- a dead connection ---

void LeafpaneApplication::handleConnectionDead()
{
    qDebug("[%s] connection is dead, showing disconnect overlay",
           "LeafpaneApplication::handleConnectionDead");
    // The pop-ups receive this through the connection made in connectMainWindow().
    emit m_mainWindow->deviceDisconnected();
    m_mainWindow->setOverlayUrl(QUrl(QLatin1String(kOverlayUrl)));
    // The unique connection keeps one click from being handled twice if the overlay is set up
    // again. It is made before the overlay is visible, so the first click is not lost.
    connect(m_mainWindow, &TesselWindow::overlayAction, this, &LeafpaneApplication::onOverlayAction,
            Qt::UniqueConnection);
    m_mainWindow->setOverlayVisible(true);
    m_disconnectOverlayShown = true;
}

void LeafpaneApplication::onOverlayAction(OverlayContentHelper::OverlayActionId id)
{
    if (id == OverlayContentHelper::OverlayActionReconnect ||
        id == OverlayContentHelper::OverlayActionCancel)
        m_mainWindow->disconnect();
}

// --- closing ---

void LeafpaneApplication::sendCloseMessage()
{
    qDebug("LeafpaneApplication::sendCloseMessage");
    // Reached from the end of the disconnect animation and again from cleanUp(); the flag keeps it
    // to one message. After cleanUp() the broker and the window are null and nothing can be sent.
    if (!m_closeAllowed || m_closeMessageSent || !m_broker || !m_mainWindow)
        return;
    // The saved geometry is sent, with the maximized state as a member of its own. "logout" is
    // added only when it is true.
    const QRect geometry = m_mainWindow->savedGeometry();
    QJsonObject message{{QStringLiteral("win-x"), geometry.x()},
                        {QStringLiteral("win-y"), geometry.y()},
                        {QStringLiteral("win-width"), geometry.width()},
                        {QStringLiteral("win-height"), geometry.height()},
                        {QStringLiteral("win-maximized"), m_mainWindow->isMaximized()}};
    if (m_mainWindow->logoutOnDisconnect())
        message.insert(QStringLiteral("logout"), true);
    m_broker->sendToLauncher(Leafpane::ViewerClosing, message);
    // Set before the events are processed: one of them may lead back into this method, which then
    // returns at once.
    m_closeMessageSent = true;
    // Written before the program goes on.
    QCoreApplication::processEvents();
}

void LeafpaneApplication::onMainViewDisconnectAnimationFinished()
{
    m_closeAllowed = true;
    sendCloseMessage();
    QCoreApplication::quit();
}

void LeafpaneApplication::onMainViewCloseAnimationFinished()
{
    // Only the window closes here and the program goes on. The window is hidden first, so that
    // putting the saved geometry back is not seen on the screen.
    m_broker->sendToLauncher(Leafpane::CloseAnimationFinished);
    m_mainWindow->hide();
    m_mainWindow->setGeometry(m_mainWindow->savedGeometry());
}

void LeafpaneApplication::onAppQuitting()
{
    qDebug("[%s] cleanup", "LeafpaneApplication::onAppQuitting");
    cleanUp();
    qDebug("cleaned up");
}

void LeafpaneApplication::cleanUp()
{
    // Must come before the deletes, since the close message reads the window's geometry and goes
    // through the broker. The second run finds a null pointer and skips it.
    if (m_mainWindow) {
        m_mainWindow->disconnect();
        sendCloseMessage();
    }
    // The main window filters the events of the whole program, including those sent while the
    // windows below are destroyed. It is taken off first so that they do not pass through a window
    // about to go.
    removeEventFilter(m_mainWindow);
    // Users go before what they use: timers and windows before the network manager, the attachment
    // handler before its parent window, the broker last. Each pointer is set to null so that
    // another run, or a slot that tests it, sees that the object is gone.
    delete m_enterpriseTimer;
    m_enterpriseTimer = nullptr;
    delete m_personalTimer;
    m_personalTimer = nullptr;
    delete m_attachmentHandler;
    m_attachmentHandler = nullptr;
    delete m_reminderWindow;
    m_reminderWindow = nullptr;
    delete m_notificationWindow;
    m_notificationWindow = nullptr;
    delete m_mainWindow;
    m_mainWindow = nullptr;
    delete m_networkManager;
    m_networkManager = nullptr;
    delete m_broker;
    m_broker = nullptr;
}

void LeafpaneApplication::onCourierdDisconnected()
{
    // Quits through the event loop, so aboutToQuit still runs cleanUp() in its usual order.
    QCoreApplication::quit();
}

// --- links and files ---

void LeafpaneApplication::linkClicked(const QUrl &url)
{
    // The path is the address alone: "mailto:someone?subject=Hi" gives "someone". Links with other
    // schemes are not acted on here.
    if (url.scheme() == QLatin1String("mailto") && m_mainWindow)
        emit m_mainWindow->mailToLinkClicked(url.path());
}

void LeafpaneApplication::onDevedazHttpLinkClicked(const QString &url)
{
    const QUrl link(url);
    // The text comes from a page, so only http and https go on to the shell; a file: address or a
    // program's own scheme is dropped.
    if (isWebScheme(link))
        m_broker->shellLaunch(link);
}

void LeafpaneApplication::onWorkHttpLinkClicked(const QString &url)
{
    if (isWebScheme(QUrl(url)))
        m_broker->openUrlInWorkBrowser(url);
}

void LeafpaneApplication::onFilePathOpen(const QString &filePath)
{
    qDebug().noquote() << "filePath " + filePath;
    // Asked before it opens unless its kind was allowed before.
    m_broker->shellLaunch(QUrl(QUrl::fromLocalFile(filePath).toString()));
}

// --- the pop-ups ---

void LeafpaneApplication::onNotificationOpened(const QString &url)
{
    qDebug().noquote() << "LeafpaneApplication::onNotificationOpened " + m_baseUrl.toString() + url;
    if (!m_mainWindow)
        return;
    QString base = m_baseUrl.toString();
    if (url.startsWith(QLatin1Char('/')) && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    m_mainWindow->openUrl(base + url);
    bringMainWindowForward();
}

void LeafpaneApplication::bringMainWindowForward()
{
    if (!m_mainWindow)
        return;
    // Raising does not show a hidden window, so that case also calls showWindow(). A visible one
    // is just raised.
    if (m_mainWindow->isHidden()) {
        m_mainWindow->raise(false);
        m_mainWindow->showWindow(true, false, false);
    } else {
        m_mainWindow->raise(false);
    }
}

void LeafpaneApplication::onSecondaryViewAboutToShow()
{
    // Called before either pop-up shows. The test for the active window matters: without it a
    // pop-up would pull the focus away from another program.
    qDebug("LeafpaneApplication::onSecondaryViewAboutToShow");
    // The main window keeps the focus it had.
    if (m_mainWindow && m_mainWindow->isActiveWindow())
        m_mainWindow->activateWindow();
}

// --- settings and page objects ---

void LeafpaneApplication::onSettingSet(const QString &key, const QString &value, bool local)
{
    // The two tests are independent. A local "autostart" setting leads to both calls, and one that
    // is not local still changes the autostart.
    if (local)
        m_broker->setSetting(key, value);
    if (key == QLatin1String("autostart"))
        m_broker->setAutostart(value);
}

void LeafpaneApplication::registerJavaScriptObjects(QWebFrame *frame)
{
    if (!frame)
        return;
    // With Qt ownership the script engine does not delete the objects when it collects garbage.
    // They belong to this application and are handed to each new page again.
    frame->addToJavaScriptWindowObject(QStringLiteral("qtSettings"), m_settingService,
                                       QWebFrame::QtOwnership);
    frame->addToJavaScriptWindowObject(QStringLiteral("qtBrowser"), m_browserService,
                                       QWebFrame::QtOwnership);
}

// --- reachable through the meta-object only ---

void LeafpaneApplication::onShakeGestureDetected(int type)
{
    if (type != 1 || !m_mainWindow)
        return;
    // A shake works as a switch: a hidden or minimized window comes forward, while one already on
    // the screen shakes and is then minimized by onShakeAnimationFinished().
    if (m_mainWindow->isHidden()) {
        m_mainWindow->raise(false);
        m_mainWindow->showWindow(true, false, false);
    } else if (m_mainWindow->isMinimized()) {
        m_mainWindow->raise(false);
    } else {
        shakeMainWindow(&LeafpaneApplication::onShakeAnimationFinished);
    }
}

void LeafpaneApplication::shakeMainWindow(void (LeafpaneApplication::*done)())
{
    const QRect rect = m_mainWindow->geometry();
    m_mainWindow->setGeometry(rect);
    // No start value is set, so the movement begins at the current geometry. One pixel to the
    // right is enough for the end, because the elastic curve with an amplitude of 100 swings far
    // past both ends within the 400 ms.
    auto *shake = new QPropertyAnimation(m_mainWindow, "geometry");
    shake->setEndValue(rect.translated(1, 0));
    shake->setDuration(400);
    QEasingCurve curve(QEasingCurve::InOutElastic);
    curve.setAmplitude(100);
    shake->setEasingCurve(curve);
    connect(shake, &QPropertyAnimation::finished, this, done);
    // The animation has no parent; this policy is what frees it. The finished signal is emitted
    // before the deletion takes effect.
    shake->start(QAbstractAnimation::DeleteWhenStopped);
}

void LeafpaneApplication::onShakeAnimationFinished()
{
    // The shake runs for 400 ms, and cleanUp() may have deleted the window in the meantime.
    if (m_mainWindow)
        m_mainWindow->minimize();
}

void LeafpaneApplication::onOpenTesselClicked()
{
    bringMainWindowForward();
}

void LeafpaneApplication::onGotoMailroomClicked()
{
    // Relies on the base address ending in a slash, as in build(). The page is changed before the
    // window comes forward.
    if (m_mainWindow)
        m_mainWindow->navigateTo(QUrl(m_baseUrl.toString() + QStringLiteral("messages")));
    onOpenTesselClicked();
}

void LeafpaneApplication::onUserQuit(bool)
{
    qDebug("User Quit");
    // Has to be set before quitting, because cleanUp() sends the close message only when this is
    // true.
    m_closeAllowed = true;
    QCoreApplication::quit();
}
