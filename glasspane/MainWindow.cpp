/*
 * Shows one of four browser views at a time in a single grid cell and decides from a URL's path
 * which view it belongs to. A load that should come to the front leaves its browser's id in
 * m_pendingBrowserId, and the view is switched when a load is reported; URLs for background views
 * wait in m_loadQueue until loadQueued() runs. When the wanted page is already shown, the window
 * sends the page a route message instead of loading it again. Messages for the pages go to all
 * four views, except routes and mail links, which go to one. The open pages can be saved as JSON
 * at a disconnect and handed back to load() later.
 */
#include "MainWindow.h"

#include "AllStrings.h"
#include "MouseEvents.h"
#include "QtWindowHelper.h"
#include "QtWindowProperties.h"
#include "browser/BridgeMessage.h"

#include <QCursor>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QGuiApplication>
#include <QJsonValue>
#include <QKeyEvent>
#include <QScreen>

namespace {

// The phone's pages live under this root; a page's module is the first part
// of its path after it.
const QString kServiceRoot = QStringLiteral("/tesselcore");
// Add-on applications share one path and differ in their query.
const QString kThirdParty = QStringLiteral("thirdparty");
// The port of the phone's add-on applications, which the other view opens itself.
constexpr int kAddOnPort = 2710;

// Decoded the same way as m_basePath in the constructor, so the prefix tests compare like with
// like even when an address is percent-encoded.
QString decodedPath(const QUrl &url)
{
    return url.path(QUrl::FullyDecoded);
}

// A URL as compared when deciding whether a view already shows it.
QString pageText(const QUrl &url)
{
    // Without query, fragment and a final slash, "/tesselcore/parley/#/chat" and
    // "/tesselcore/parley" compare equal, so loadUrlInTab() routes inside the page instead of
    // reloading it.
    QString text = url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

MainWindow::MainWindow(const QUrl &baseUrl, QtWindowHelper *windowHelper,
                       FileDownloadQueue *downloadQueue, MouseEvents *mouseEvents, QWidget *parent)
    : ChromeWindowBase(QStringLiteral("dashboard"), parent), m_baseUrl(baseUrl),
      m_basePath(baseUrl.path(QUrl::FullyDecoded)), m_windowHelper(windowHelper),
      m_downloadQueue(downloadQueue)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int depth = screen ? screen->depth() : 0;
    qInfo("Bits per pixel: %d", depth);
    // Translucency needs an alpha channel, hence 32 bits per pixel. Without a primary screen the
    // depth counts as 0 and the window stays opaque.
    if (depth >= 32)
        setAttribute(Qt::WA_TranslucentBackground);
    // close() destroys the window while hide() does not, so whoever keeps a pointer must notice
    // the deletion, as a QPointer does.
    setAttribute(Qt::WA_DeleteOnClose);

    m_parleyView = new ChromeView(QStringLiteral("parley"), this);
    m_messagesView = new ChromeView(QStringLiteral("messages"), this);
    m_otherView = new ChromeView(QStringLiteral("other"), this);
    m_currentView = dashboardView();

    // The base holds its view in a layout of its own; this window shows one
    // view at a time in a single cell.
    delete layout();
    // A widget takes only one layout, so the base's has to be gone before this one is installed.
    // Deleting a layout leaves its widgets alone, because they belong to the window.
    m_layout = new QGridLayout(this);
    m_layout->setObjectName(QStringLiteral("WebViewGrid"));
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_currentView, 0, 0);
    // Hidden views stay outside the grid; showWebView() puts a view into the cell when its turn
    // comes.
    for (ChromeView *hidden : {m_parleyView, m_messagesView, m_otherView})
        hidden->hide();
    hide();

    setWindowTitle(AllStrings::ProductName());
    setMinimumSize(832, 688);

    // The dashboard starts fully transparent. The view takes ownership of the effect in
    // setGraphicsEffect(), so m_dashboardOpacity must not be deleted separately.
    m_dashboardOpacity = new QGraphicsOpacityEffect(dashboardView());
    m_dashboardOpacity->setOpacity(0);
    dashboardView()->setGraphicsEffect(m_dashboardOpacity);

    if (m_windowHelper) {
        connect(m_windowHelper, &QtWindowHelper::authTokenPersonalRenewed, this,
                &MainWindow::onAuthTokenPersonalRenewed);
        connect(m_windowHelper, &QtWindowHelper::authTokenEnterpriseExpired, this,
                &MainWindow::onAuthTokenEnterpriseExpired);
        connect(m_windowHelper, &QtWindowHelper::authTokenEnterpriseRenewed, this,
                &MainWindow::onAuthTokenEnterpriseRenewed);
    }
    if (mouseEvents) {
        // Queued, so the emitting side returns at once and the slots run later from the event
        // loop.
        connect(mouseEvents, &MouseEvents::mouseDown, this, &MainWindow::onMouseDown,
                Qt::QueuedConnection);
        connect(mouseEvents, &MouseEvents::mouseMoved, this, &MainWindow::onMouseMove,
                Qt::QueuedConnection);
    }
}

MainWindow::~MainWindow() = default;

// Sections are told apart by prefix, so the base path has to end with a slash: with
// "/tesselcore/", the path "/tesselcore/contacts/index.html" gives ContactsSection. A path that
// matches nothing is OtherSection.
MainWindow::Section MainWindow::sectionForPath(const QString &path) const
{
    const auto under = [&](const char *word) {
        return path.startsWith(m_basePath + QLatin1String(word));
    };
    if (under("messages"))
        return MessagesSection;
    if (under("parley"))
        return ParleySection;
    // Compared whole rather than by prefix, because the base path is itself the start of every
    // other section's path.
    if (path == m_basePath || path == m_basePath + QLatin1String("index.html"))
        return DashboardSection;
    if (under("calendar"))
        return CalendarSection;
    if (under("device"))
        return DeviceSection;
    if (under("contacts"))
        return ContactsSection;
    // Just this part of "sms" belongs to the device section; other "sms" paths fall through to
    // OtherSection.
    if (under("sms/broker"))
        return DeviceSection;
    if (under("filemanager"))
        return FileManagerSection;
    return OtherSection;
}

QString MainWindow::titleForSection(Section section)
{
    // There is no default case, so the compiler can warn when a new section is left out here. The
    // two sections without a title of their own get the product name.
    switch (section) {
    case MessagesSection:
        return AllStrings::MailroomWindowTitle();
    case ParleySection:
        return AllStrings::ParleyWindowTitle();
    case DashboardSection:
        return AllStrings::DashboardWindowTitle();
    case CalendarSection:
        return AllStrings::CalendarWindowTitle();
    case ContactsSection:
        return AllStrings::ContactsWindowTitle();
    case FileManagerSection:
        return AllStrings::FileManagerWindowTitle();
    case DeviceSection:
    case OtherSection:
        break;
    }
    return AllStrings::ProductName();
}

void MainWindow::updateWindowTitle(const QUrl &url)
{
    setWindowTitle(titleForSection(sectionForPath(decodedPath(url))));
}

QList<ChromeView *> MainWindow::views() const
{
    return {dashboardView(), m_parleyView, m_messagesView, m_otherView};
}

// ---- browsers ----------------------------------------------------------------

void MainWindow::createBrowser(const std::shared_ptr<ClientHandler> &handler)
{
    createBrowser(handler, nullptr);
}

// All four browsers share one handler, which is why its callbacks have to be told apart by browser
// id.
void MainWindow::createBrowser(const std::shared_ptr<ClientHandler> &handler,
                               QTabWidget *inspectorTabs)
{
    for (ChromeView *view : views())
        view->createBrowser(handler, inspectorTabs);
}

void MainWindow::closeBrowser(bool force)
{
    // Hidden first, so the user does not watch the views go one by one. This does not trigger the
    // deletion on close.
    hide();
    for (ChromeView *view : {dashboardView(), m_parleyView, m_messagesView, m_otherView})
        view->closeBrowser(force);
}

// ---- loading -----------------------------------------------------------------

void MainWindow::loadUrl(const QUrl &url)
{
    // The dashboard loads at once, while the other two pages are queued because their names differ
    // from the active one. Their addresses are made by appending text, so the URL must end with a
    // slash.
    dashboardView()->loadUrl(url);
    updateWindowTitle(url);
    const QString start = url.toString();
    const QString active = dashboardView()->name();
    loadOrQueue(m_messagesView, QUrl(start + QLatin1String("messages/index.html")), active);
    loadOrQueue(m_parleyView, QUrl(start + QLatin1String("parley")), active);
    m_otherView->hide();
}

// Loads the view at once if it is the active one, otherwise hides it and queues the URL. The
// pending id lets onBrowserLoaded() bring the active view forward once there is something to show.
void MainWindow::loadOrQueue(ChromeView *view, const QUrl &url, const QString &activeName)
{
    if (view->name() == activeName) {
        qInfo("MainWindow::loadOrQueue %s is active", qUtf8Printable(activeName));
        view->loadUrl(url);
        updateWindowTitle(url);
        m_pendingBrowserId = view->browserId();
        return;
    }
    m_loadQueue.append({view, url});
    view->hide();
}

void MainWindow::loadQueued()
{
    while (!m_loadQueue.isEmpty()) {
        // Each entry leaves the queue before its load starts, so a second call cannot load it
        // again. No pending id is set, so these loads do not ask to come to the front.
        const auto next = m_loadQueue.takeFirst();
        next.first->loadUrl(next.second);
    }
}

// Reads the keys that stateAtDisconnect() writes. "active" holds a view's name, while the pages
// have keys of their own: the view "messages" keeps its page under "mailroom". An empty dashboard
// page restores the base URL itself.
void MainWindow::load(const QJsonObject &state)
{
    qInfo("MainWindow::load");
    const QString base = m_baseUrl.toString();
    const QString active = state.value(QLatin1String("active")).toString();
    const auto page = [&state](const char *key) {
        return state.value(QLatin1String(key)).toString();
    };
    loadOrQueue(dashboardView(), QUrl(base + page("dashboard")), active);
    loadOrQueue(m_messagesView, QUrl(base + page("mailroom")), active);
    loadOrQueue(m_parleyView, QUrl(base + page("parley")), active);
    const QString other = page("other");
    // A missing key reads as an empty string; the view then stays hidden and loads nothing.
    if (!other.isEmpty())
        loadOrQueue(m_otherView, QUrl(base + other), active);
    else
        m_otherView->hide();
}

// Cuts the base URL off the page's address but keeps query and fragment: with a base ending in
// "/tesselcore/", a page at "/tesselcore/parley#/chat" is saved as "parley#/chat".
QString MainWindow::relativePage(ChromeView *view, const QString &fallback) const
{
    QString page = view->currentUrl().toString();
    const QString base = m_baseUrl.toString();
    if (page.startsWith(base))
        page.remove(0, base.size());
    // A data: page carries its content in its own address and is no place to return to, so the
    // fallback is saved instead.
    if (page.startsWith(QLatin1String("data:text")))
        return fallback;
    return page;
}

QJsonObject MainWindow::stateAtDisconnect() const
{
    qInfo("MainWindow::stateAtDisconnect");
    QJsonObject state;
    // An empty object means there is no complete state to save. The other view has to be loaded
    // only when it is the one on screen, since it may have had no page at all.
    if (!(m_dashboardLoaded && m_messagesLoaded && m_parleyLoaded &&
          (m_currentView != m_otherView || m_otherLoaded)))
        return state;
    state.insert(QLatin1String("active"), m_currentView->name());
    state.insert(QLatin1String("dashboard"), relativePage(dashboardView(), QString()));
    state.insert(QLatin1String("mailroom"),
                 relativePage(m_messagesView, QStringLiteral("messages/index.html")));
    state.insert(QLatin1String("parley"), relativePage(m_parleyView, QStringLiteral("parley")));
    if (m_otherLoaded)
        state.insert(QLatin1String("other"), relativePage(m_otherView, QStringLiteral("calendar")));
    return state;
}

void MainWindow::onBrowserLoaded(int browserId)
{
    // The switch comes before the flags and the signal, so slots of hiddenTabsLoaded() already
    // find the new view current.
    for (ChromeView *view : {m_messagesView, m_parleyView, m_otherView, dashboardView()}) {
        if (m_pendingBrowserId == view->browserId()) {
            showWebView(view);
            break;
        }
    }
    if (browserId == m_messagesView->browserId())
        m_messagesLoaded = true;
    else if (browserId == m_parleyView->browserId())
        m_parleyLoaded = true;
    else if (browserId == m_otherView->browserId())
        m_otherLoaded = true;
    else if (browserId == dashboardView()->browserId())
        m_dashboardLoaded = true;
    // Reported once per window, so later loads do not repeat the signal. The other view is left
    // out because load() may give it nothing to load.
    if (m_dashboardLoaded && m_messagesLoaded && m_parleyLoaded && !m_hiddenTabsReported) {
        m_hiddenTabsReported = true;
        emit hiddenTabsLoaded();
    }
    // Cleared, so that a page reloading later does not pull its view to the front.
    m_pendingBrowserId = -1;
}

// ---- navigation --------------------------------------------------------------

bool MainWindow::viewAccepts(int browserId, const QString &path, ChromeView *view,
                             bool otherwise) const
{
    // In the view's own browser, a navigation is accepted only if the decoded path changes. A step
    // that changes just the query or fragment, such as "parley" to "parley?x=1", is refused.
    if (browserId != view->browserId())
        return otherwise;
    return decodedPath(view->currentUrl()) != path;
}

// Keeps each section in its own view: a messages link followed in the dashboard's browser returns
// false. Pages outside the dashboard, messages, securedoc and parley paths are accepted only in
// the other view.
bool MainWindow::acceptNavigation(int browserId, const QString &text)
{
    const QUrl url(text, QUrl::TolerantMode);
    const QString path = decodedPath(url);
    if (path == m_basePath || path == m_basePath + QLatin1String("index.html"))
        return viewAccepts(browserId, path, dashboardView(), false);
    if (path.startsWith(m_basePath + QLatin1String("messages")) ||
        path.startsWith(m_basePath + QLatin1String("securedoc")))
        return viewAccepts(browserId, path, m_messagesView, false);
    if (path.startsWith(m_basePath + QLatin1String("parley")))
        return viewAccepts(browserId, path, m_parleyView, false);
    if (browserId != m_otherView->browserId())
        return false;
    bool accepted;
    // The whole address is compared here, since viewAccepts() looks at the path alone and would
    // refuse a step from "thirdparty?id=1" to "thirdparty?id=2".
    if (path.startsWith(m_basePath + kThirdParty) && m_otherView->currentUrl().toString() != text)
        accepted = true; // another add-on application
    else if (url.port() == kAddOnPort)
        accepted = true;
    else
        accepted = viewAccepts(browserId, path, m_otherView, false);
    // Reached only for the other view; the sections handled above return without touching the
    // title.
    if (accepted)
        updateWindowTitle(url);
    return accepted;
}

// Picks the view for the URL, announces the module to the pages, then either starts a load and
// leaves the switch to onBrowserLoaded(), or shows the view at once and routes inside its page.
void MainWindow::loadUrlInTab(const QString &text)
{
    qInfo("MainWindow::loadUrlInTab %s", qUtf8Printable(text));
    const QUrl url(text, QUrl::TolerantMode);
    const QString path = decodedPath(url);
    // The root is cut off by length, so the path is expected to begin with it.
    // "/tesselcore/contacts/index.html" gives the module "contacts"; "/tesselcore/" leaves no
    // parts and gives "dashboard".
    const QStringList parts =
        path.mid(kServiceRoot.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString module = parts.isEmpty() ? QStringLiteral("dashboard") : parts.first();

    const Section section = sectionForPath(path);
    updateWindowTitle(url);
    ChromeView *target;
    switch (section) {
    case MessagesSection:
        qDebug("mailroom!");
        target = m_messagesView;
        break;
    case DashboardSection:
        qDebug("dash");
        target = dashboardView();
        break;
    case ParleySection:
        qDebug("parley!");
        target = m_parleyView;
        break;
    default:
        qDebug("other!");
        target = m_otherView;
        break;
    }

    const QString wanted = pageText(url);
    const QString shown = pageText(target->currentUrl());
    sendMessageToViews(QStringLiteral("moduleStart"), module);

    bool samePage = wanted == shown;
    // pageText() drops the query, the one thing that sets two add-on applications apart, so the
    // full addresses decide here.
    if (samePage && module == kThirdParty && text != target->currentUrl().toString()) {
        qInfo("New third party application - reload");
        samePage = false;
    }
    if (!samePage) {
        qInfo("MainWindow::loadUrlInTab %s differs from %s", qUtf8Printable(wanted),
              qUtf8Printable(shown));
        // The current view stays on screen while the target loads. No route message is needed on
        // this path, as the new page gets query and fragment with its URL.
        target->loadUrl(url);
        m_pendingBrowserId = target->browserId();
        return;
    }

    // Must come before the routes below, because navigateToRoute() sends to the current view.
    showWebView(target);
    // The pages get their argument in different forms: messages the whole URL, Parley and the file
    // manager the encoded fragment, calendar and contacts the decoded one. A fragment "a%20b" thus
    // reaches Parley unchanged but the calendar as "a b".
    switch (section) {
    case MessagesSection:
        if (url.hasQuery())
            navigateToRoute(QStringLiteral("MAILROOM"), url.toString());
        break;
    case ParleySection:
        if (url.hasFragment())
            navigateToRoute(QStringLiteral("Parley"), url.fragment(QUrl::FullyEncoded));
        break;
    case CalendarSection:
        if (url.hasFragment())
            navigateToRoute(QStringLiteral("CALENDAR"), url.fragment(QUrl::FullyDecoded));
        break;
    case ContactsSection:
        // A "?" inside the fragment counts as a query as well.
        if (url.hasQuery() || url.toString().contains(QLatin1Char('?')))
            navigateToRoute(QStringLiteral("CONTACTS"), url.fragment(QUrl::FullyDecoded));
        break;
    case FileManagerSection:
        if (url.hasFragment())
            navigateToRoute(QStringLiteral("FILEMANAGER"), url.fragment(QUrl::FullyEncoded));
        break;
    case DashboardSection:
    case DeviceSection:
    case OtherSection:
        break;
    }
}

void MainWindow::navigateToRoute(const QString &route, const QString &argument)
{
    m_currentView->sendProcessMessage(
        BridgeMessage(QStringLiteral("navigateToRoute")).add(route).add(argument));
}

void MainWindow::showWebView(ChromeView *view)
{
    qDebug("MainWindow::showWebView %s", qUtf8Printable(view->name()));
    // Taking the current view out and adding it again would only make it flicker.
    if (view == m_currentView)
        return;
    m_layout->removeWidget(m_currentView);
    // removeWidget() merely ends the layout's control; the view remains a child of the window and
    // would stay visible without hide().
    m_currentView->hide();
    m_currentView = view;
    // Sized by hand so that it appears at full size before the layout's next pass. Being added to
    // the grid below is what makes it follow later resizes.
    view->setGeometry(0, 0, width(), height());
    view->show();
    m_layout->addWidget(view, 0, 0);
    const QRect g = view->geometry();
    qDebug("MainWindow::showWebView %s at %d,%d %dx%d, visible %d", qUtf8Printable(view->name()),
           g.x(), g.y(), g.width(), g.height(), int(view->isVisible()));
}

void MainWindow::openMailTo(const QUrl &url)
{
    showWebView(m_messagesView);
    m_messagesView->sendMessage(QStringLiteral("mailToLinkClicked"), url.toString().toUtf8());
}

// Expects a path from the origin, such as "/tesselcore/parley", and puts the base URL's scheme,
// host and port before it. One slash is dropped if both sides have one.
void MainWindow::openNotificationUrl(const QUrl &url)
{
    QString origin =
        m_baseUrl.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    const QString text = url.toString();
    if (text.startsWith(QLatin1Char('/')) && origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    loadUrlInTab(origin + text);
    raise();
    // A minimised window needs showNormal() to be restored, and a hidden one is shown; a window
    // already on screen is just raised.
    if (isMinimized())
        showNormal();
    else if (isHidden())
        showAnimated();
}

void MainWindow::showAnimated()
{
    show();
}

void MainWindow::activateCurrentView()
{
    // The window comes first, since a browser gets keyboard input only inside the active window.
    activateWindow();
    m_currentView->focusBrowser();
}

// ---- messages to the pages -----------------------------------------------------

void MainWindow::sendMessageToViews(const QString &name, const QByteArray &data)
{
    for (ChromeView *view : views())
        view->sendMessage(name, data);
}

void MainWindow::sendMessageToViews(const QString &name, int value)
{
    for (ChromeView *view : views())
        view->sendMessage(name, value);
}

void MainWindow::sendMessageToViews(const QString &name, const QString &text)
{
    // Converted here so that text takes the same route as raw bytes and reaches the pages as
    // UTF-8.
    sendMessageToViews(name, text.toUtf8());
}

void MainWindow::sendProcessMessageToViews(const BridgeMessage &message)
{
    for (ChromeView *view : {dashboardView(), m_messagesView, m_parleyView, m_otherView})
        view->sendProcessMessage(message);
}

void MainWindow::sendQtProperties()
{
    if (m_windowHelper)
        sendMessageToViews(QStringLiteral("QtProperties"), m_windowHelper->properties()->toJson());
}

void MainWindow::browserLaunchChromeNotFound()
{
    sendMessageToViews(QStringLiteral("browserLaunchChromeNotFound"), QByteArray());
}

void MainWindow::onAuthTokenPersonalRenewed()
{
    sendMessageToViews(QStringLiteral("authTokenPersonalRenewed"), QByteArray());
}

void MainWindow::onAuthTokenEnterpriseExpired()
{
    sendMessageToViews(QStringLiteral("authTokenEnterpriseExpired"), QByteArray());
}

void MainWindow::onAuthTokenEnterpriseRenewed()
{
    qInfo("MainWindow::onAuthTokenEnterpriseRenewed");
    sendMessageToViews(QStringLiteral("authTokenEnterpriseRenewed"), QByteArray());
}

void MainWindow::onAttachmentProgressChanged(quint64 percentage, const QString &fileName)
{
    qInfo("MainWindow::onAttachmentProgressChanged %llu",
          static_cast<unsigned long long>(percentage));
    // Capped before narrowing to 32 bits; a value above 2147483647 could otherwise arrive as a
    // negative number.
    sendProcessMessageToViews(BridgeMessage(QStringLiteral("attachmentProgressChanged"))
                                  .add(qint32(qMin<quint64>(percentage, INT32_MAX)))
                                  .add(fileName));
}

// ---- input -------------------------------------------------------------------------

bool MainWindow::event(QEvent *event)
{
    // Key events go to the visible page and stop here, so QWidget's own handling, such as Tab
    // moving the focus or keyPressEvent(), does not run for them.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
        m_currentView) {
        m_currentView->forwardKeyEvent(static_cast<QKeyEvent *>(event));
        return true;
    }
    return ChromeWindowBase::event(event);
}

// Mouse events count as activity only while this window is visible and active and the pointer is
// inside it. geometry() leaves out the frame, so moving over the title bar does not count.
void MainWindow::activityDetected()
{
    if (isVisible() && isActiveWindow() && geometry().contains(QCursor::pos()))
        emit applicationActivityDetected();
}

void MainWindow::onMouseMove(int, int)
{
    // The event's coordinates are ignored; activityDetected() reads the pointer's position when
    // the queued call runs.
    activityDetected();
}

void MainWindow::onMouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int)
{
    activityDetected();
}
