/*
 * Five web views lie stacked in one window, each for a part of the phone's web application. An
 * address is sorted by its path into a section and the section into a view. That view either loads
 * the address and comes forward when the load ends, or, if it already holds the page, comes
 * forward at once while a signal carries the route. The base class's webView() is the view in
 * front, and showView keeps it so. Filters on three pages refuse navigation out of their own area.
 * showWithGeometry and disconnect fade the window in and out and report the end by signal.
 */
#include "MainWindow.h"

#include "CommonSettings.h"
#include "widgets/WebPage.h"
#include "widgets/WebView.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDebug>
#include <QGridLayout>
#include <QMenu>
#include <QPropertyAnimation>
#include <QTimer>
#include <QWebFrame>

namespace {

const char kGridName[] = "WebViewGrid";

// A URL's page for the comparison of loadUrl: no query, no fragment, one
// trailing slash less.
QString pageOf(const QUrl &url)
{
    QString text = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    // This makes /messages and /messages/ equal, while /messages/index.html remains a different
    // page.
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

WebPage *webPageOf(QWebView *view)
{
    // Null when the view's page is of another class, so callers must check.
    return qobject_cast<WebPage *>(view->page());
}

} // namespace

MainWindow::MainWindow(const QUrl &baseUrl, NetworkAccessManager *manager,
                       const QRect &availableGeometry, bool inspector, QWidget *parent,
                       QTabWidget *inspectorTabs)
    : TesselWindow(baseUrl, manager, availableGeometry, inspector, parent, inspectorTabs,
                   QStringLiteral("Dashboard"))
{
    // The window starts fully transparent; the fade in showWithGeometry brings it up.
    setOpacity(0);
    setAcceptDrops(true);

    // The window base hooked the dashboard's page already (page objects,
    // unsupported content).
    m_dashboardView = webView();
    // The dashboard view was kept in its own member just before, since webView() names another
    // view once showView has switched.
    m_messagesView = createWebView(inspector, 1.0, QStringLiteral("Mailroom"));
    m_parleyView = createWebView(inspector, 1.0, QStringLiteral("Parley"));
    m_otherView = createWebView(inspector, 1.0, QStringLiteral("Other"));
    m_downloadsView = createWebView(inspector, 1.0, QStringLiteral("Downloads"));

    auto *grid = findChild<QGridLayout *>(QLatin1String(kGridName));
    for (WebView *view : {m_messagesView, m_parleyView, m_otherView, m_downloadsView}) {
        // Each view goes into the same cell, three rows high, so they cover one another and
        // visibility decides which is seen.
        if (grid)
            grid->addWidget(view, 0, 0, 3, 1);
        view->hide();
        // Page objects, and unsupported content (downloads) to the attachment handler.
        connectPage(view);
    }
    connectNavigationFilters();
    connect(this, &TesselWindow::dashboardLoaded, this, &MainWindow::onDashboardLoaded);
}

MainWindow::~MainWindow()
{
    // The views end their loads while they are destroyed, after this part of
    // the window is gone: nothing of theirs may reach it by then.
    for (WebView *view : views()) {
        // The QObject prefix is required: this class has its own disconnect(), which hides the
        // inherited one and starts the fade-out. The view loses all its connections, its page and
        // frame only those to this window.
        QObject::disconnect(view, nullptr, nullptr, nullptr);
        QObject::disconnect(view->page(), nullptr, this, nullptr);
        QObject::disconnect(view->page()->mainFrame(), nullptr, this, nullptr);
    }
}

QList<WebView *> MainWindow::views() const
{
    return {m_dashboardView, m_messagesView, m_parleyView, m_otherView, m_downloadsView};
}

void MainWindow::connectNavigationFilters()
{
    // The other view and the downloads view are left out, so their navigation is not filtered
    // here.
    const struct
    {
        WebView *view;
        void (MainWindow::*filter)(const QUrl &, bool &);
    } filters[] = {{m_dashboardView, &MainWindow::onAcceptDashboardNavigtion},
                   {m_messagesView, &MainWindow::onAcceptMessagesNavigation},
                   {m_parleyView, &MainWindow::onAcceptParleyNavigation}};
    for (const auto &f : filters) {
        // This runs again after reloadViews. The unique connection attaches new pages and leaves a
        // page that was kept with a single filter call.
        if (WebPage *page = webPageOf(f.view))
            connect(page, &WebPage::shouldAcceptNavigation, this, f.filter, Qt::UniqueConnection);
    }
}

// --- loading ---

void MainWindow::loadInitialContent()
{
    qDebug("MainWindow::loadInitialContent");
    // The timer is not stopped when the dashboard loads in time; onLoadTimer then finds it loaded
    // and does nothing.
    QTimer::singleShot(kInitialLoadTimeoutMs, this, &MainWindow::onLoadTimer);
    // The parts are appended as plain text, so the base URL must end with a slash: /x/ gives
    // /x/messages/index.html. The other and downloads views stay empty until loadUrl needs them.
    const QString base = url().toString();
    m_dashboardView->load(url());
    m_messagesView->load(QUrl(base + QStringLiteral("messages/index.html")));
    m_parleyView->load(QUrl(base + QStringLiteral("parley")));
}

void MainWindow::onLoadTimer()
{
    qDebug("MainWindow::onLoadTimer");
    // This only sets a mark, which disconnect reads. Loading goes on, and a dashboard that arrives
    // late clears the mark again.
    if (!dashboardIsLoaded())
        m_loadTimedOut = true;
}

void MainWindow::onDashboardLoaded()
{
    qDebug("MainWindow::onDashboardLoaded");
    m_loadTimedOut = false;
}

QString MainWindow::basePath() const
{
    return url().path(QUrl::FullyDecoded);
}

// With the base path /x/, /x/messages/index.html gives Messages, /x/sms/broker/1 gives Device and
// /x/news gives Other. Paths are compared in decoded form, like basePath.
int MainWindow::sectionForPath(const QString &path) const
{
    const QString p = basePath();
    const auto under = [&](const char *name) { return path.startsWith(p + QLatin1String(name)); };
    if (under("messages"))
        return Messages;
    if (under("parley"))
        return Parley;
    // The dashboard needs an exact match: the base path is a prefix of the other sections too, so
    // a prefix test here would claim the calendar and contacts before their turn.
    if (path == p || path == p + QLatin1String("index.html"))
        return Dashboard;
    if (under("calendar"))
        return Calendar;
    if (under("device"))
        return Device;
    if (under("contacts"))
        return Contacts;
    if (under("sms/broker"))
        return Device;
    return Other;
}

// With the base path /x/, /x/calendar/index.html gives "calendar" and /x/ itself gives
// "dashboard". A path outside the base keeps its own first segment, so /parley/a gives "parley".
QString MainWindow::moduleNameForUrl(const QUrl &url) const
{
    QString path = url.path(QUrl::FullyDecoded);
    const QString p = basePath();
    if (path.startsWith(p))
        path = path.mid(p.size());
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return segments.isEmpty() ? QStringLiteral("dashboard") : segments.first();
}

WebView *MainWindow::viewForSection(int section) const
{
    switch (section) {
    case Messages:
        return m_messagesView;
    case Dashboard:
        return m_dashboardView;
    case Parley:
        return m_parleyView;
    case Device:
        return m_downloadsView;
    // Calendar, Contacts and Other share one view, so opening one of them replaces the page of
    // another.
    default:
        return m_otherView;
    }
}

void MainWindow::loadUrl(const QUrl &url)
{
    const QString path = url.path(QUrl::FullyDecoded);
    qDebug().noquote() << "path == " + path;
    const QString module = moduleNameForUrl(url);
    const int section = sectionForPath(path);
    WebView *target = viewForSection(section);
    if (target == m_otherView)
        m_otherViewUrl = url;

    // Downloads always load, out of sight.
    if (section == Device) {
        // Returning here leaves the view in front as it is and sends no moduleStart.
        target->load(url);
        return;
    }
    // Query and fragment do not count: a view on /x/messages/index.html that is asked for the same
    // path with ?id=5 is not loaded again but gets the route below.
    if (pageOf(url) != pageOf(target->url())) {
        qDebug().noquote() << "loading  " + url.toString();
        // Connected before the load starts so that its end is not missed. A second request during
        // a load adds no second call.
        connect(target, &QWebView::loadFinished, this, &MainWindow::onViewLoaded,
                Qt::UniqueConnection);
        target->load(url);
        return;
    }

    // The page is there: it switches to the route.
    showView(target);
    emit moduleStart(module);
    // What is sent differs by section: Parley gets the fragment still encoded, the calendar gets
    // it in Qt's default form, and mail and contacts get the whole address. Contacts also accept a
    // question mark inside the fragment, as in #list?id=3, which hasQuery does not report.
    if (section == Parley && url.hasFragment())
        emit navigateToRoute(QStringLiteral("Parley"), url.fragment(QUrl::FullyEncoded));
    else if (section == Calendar && url.hasFragment())
        emit navigateToRoute(QStringLiteral("CALENDAR"), url.fragment());
    else if (section == Messages && url.hasQuery())
        emit navigateToRoute(QStringLiteral("MAILROOM"), url.toString());
    else if (section == Contacts && (url.hasQuery() || url.toString().contains(QLatin1Char('?'))))
        emit navigateToRoute(QStringLiteral("CONTACTS"), url.toString());
}

void MainWindow::onViewLoaded()
{
    auto *view = qobject_cast<WebView *>(sender());
    if (!view)
        return;
    // The connection serves one load only. Left in place, a later reload in the background would
    // pull this view to the front.
    QObject::disconnect(view, &QWebView::loadFinished, this, &MainWindow::onViewLoaded);
    const QString module = moduleNameForUrl(view->url());
    showView(view);
    emit moduleStart(module);
}

void MainWindow::openUrl(const QString &url)
{
    loadUrl(QUrl(url));
}

void MainWindow::showView(QWebView *view)
{
    auto *next = qobject_cast<WebView *>(view);
    if (!next || next == webView())
        return;
    next->show();
    // The next view is shown first so that the cell is not empty in between. Hiding must precede
    // setWebView, after which webView() would be the new view.
    webView()->hide();
    setWebView(next);
}

void MainWindow::reloadViews(const QString &address, const QUrl &baseUrl)
{
    // The views reloaded below get new pages, which forward again. The
    // downloads view keeps its page, so it keeps forwarding.
    for (WebView *view : {m_messagesView, m_parleyView, m_otherView})
        unsetForwardUnsupportedContent(view);
    const QString base = baseUrl.toString();
    reload(address, baseUrl, m_dashboardView);
    reload(address, QUrl(base + QStringLiteral("parley/index.html")), m_parleyView);
    reload(address, QUrl(base + QStringLiteral("messages/index.html")), m_messagesView);
    // Until loadUrl has used this view there is no address to restore, so the calendar is loaded.
    reload(address,
           m_otherViewUrl.isEmpty() ? QUrl(base + QStringLiteral("calendar/index.html"))
                                    : m_otherViewUrl,
           m_otherView);
    // Must follow the reloads, because the filters are attached to pages and not to views.
    connectNavigationFilters();
}

// --- navigation filters ---

void MainWindow::onAcceptDashboardNavigtion(const QUrl &url, bool &accept)
{
    const QString path = url.path(QUrl::FullyDecoded);
    // Returning leaves accept as the caller set it; the filters only ever turn it to false. With
    // the base path /x/, a link to /x/calendar is refused here.
    if (path == basePath() || path == basePath() + QLatin1String("index.html"))
        return;
    qDebug().noquote() << "rejecting path " + url.toString();
    accept = false;
}

void MainWindow::onAcceptMessagesNavigation(const QUrl &url, bool &accept)
{
    const QString path = url.path(QUrl::FullyDecoded);
    // Addresses under securedoc are allowed in this view as well as mail.
    if (path.startsWith(basePath() + QLatin1String("messages")) ||
        path.startsWith(basePath() + QLatin1String("securedoc")))
        return;
    qDebug().noquote() << "rejecting path " + url.toString();
    accept = false;
}

void MainWindow::onAcceptParleyNavigation(const QUrl &url, bool &accept)
{
    // Parley lives at the server's root or below the base path.
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1String("/parley")) ||
        path.startsWith(basePath() + QLatin1String("parley")))
        return;
    qDebug().noquote() << "rejecting path " + url.toString();
    accept = false;
}

// --- showing and hiding ---

void MainWindow::showWithGeometry(const QRect &rect, bool maximised)
{
    // Set before maximising, so that the window has this rectangle to return to when it is
    // restored.
    setGeometry(rect);
    if (maximised)
        showMaximized();
    else
        showNormal();
    QPropertyAnimation *fade = createOpacityAnimation(0.0f, 1.0f, kFadeMs);
    connect(fade, &QPropertyAnimation::finished, this, &MainWindow::onWebViewShown);
}

void MainWindow::onWebViewShown()
{
    emit initialContentShown();
}

void MainWindow::disconnect()
{
    qDebug("disconnect");
    // A dashboard that never reported its load has the next start clear the cache.
    CommonSettings::setClearCacheOnStartup(m_loadTimedOut);
    // Recorded at the start of the fade, before the receivers of disconnectAnimationFinished run.
    m_savedGeometry = geometry();
    QPropertyAnimation *fade = createOpacityAnimation(1.0f, 0.0f, kFadeMs);
    connect(fade, &QPropertyAnimation::finished, this, &MainWindow::onDisconnectAnimationFinished);
}

void MainWindow::onDisconnectAnimationFinished()
{
    qDebug("MainWindow::onDisconnectAnimationFinished");
    emit disconnectAnimationFinished();
}

// --- page objects and small overrides ---

void MainWindow::onJSWindowObjectCleared()
{
    qDebug("MainWindow::onJSWindowObjectCleared");
    // The frame is the signal's sender, so it is null when this is called directly; the base class
    // still does its part, but no signal follows.
    auto *frame = qobject_cast<QWebFrame *>(sender());
    TesselWindow::onJSWindowObjectCleared();
    if (frame)
        emit javaScriptWindowObjectCleared(frame);
}

bool MainWindow::eventFilter(QObject *object, QEvent *event)
{
    // Activity is only noted; the event still goes to the base class and is not swallowed here.
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::KeyPress)
        emit applicationActivityDetected();
    return TesselWindow::eventFilter(object, event);
}

void MainWindow::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    menu.exec(event->globalPos());
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Ignoring the event keeps Qt from hiding the window by itself.
    event->ignore();
    close();
}

void MainWindow::openUrlInDevedazBrowser(const QString &url)
{
    // The window opens nothing itself; this and the next two methods hand the request to whoever
    // is connected.
    emit devedazHttpLinkClicked(url);
}

void MainWindow::openUrlInWorkBrowser(const QString &url)
{
    emit workHttpLinkClicked(url);
}

void MainWindow::openFilePath(const QString &path)
{
    qDebug().noquote() << "MainWindow::openFilePath " + path;
    emit filePathOpen(path);
}
