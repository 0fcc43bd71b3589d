/*
 * Hosts a web view whose page can be replaced, decides where a clicked link goes, and paints the
 * backdrop behind the view. The host in m_url is the shared reference: link clicks are compared
 * with it and redirect() moves it. Each new page loses its predecessor's settings and connections,
 * so setup, inspector and connectPage() run again before a load.
 */
#include "BaseView.h"

#include "WebPage.h"
#include "WebView.h"
#include "helpers/NetworkAccessManager.h"

#include <QDebug>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTabWidget>
#include <QWebFrame>
#include <QWebHistory>
#include <QWebInspector>
#include <QWebSettings>

BaseView::BaseView(const QUrl &url, NetworkAccessManager *manager, const QRect &geometry,
                   bool translucentIfDeepColour, bool withInspector, QWidget *parent,
                   Qt::WindowFlags flags, QTabWidget *inspectorTabs, const QString &inspectorName)
    : QWidget(parent, flags), m_url(url), m_initialGeometry(geometry),
      m_networkAccessManager(manager), m_inspectorTabs(inspectorTabs)
{
    // Closing a web window never ends the program by itself.
    setAttribute(Qt::WA_QuitOnClose, false);
    // The view starts at opacity 0.0, so it stays invisible until setOpacity() raises it.
    m_webView = createWebView(withInspector, 0.0, inspectorName);
    // A translucent window needs an alpha channel, hence 32 bits per pixel; with no screen the
    // depth counts as 0 and the window stays opaque.
    if (translucentIfDeepColour) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        const int depth = screen ? screen->depth() : 0;
        qDebug().noquote() << "Bits per pixel: " + QString::number(depth);
        if (depth >= 32)
            setAttribute(Qt::WA_TranslucentBackground);
    }
}

BaseView::~BaseView()
{
    // The view ends its load while it is destroyed, after this widget's part
    // is gone: it must not reach our slots by then.
    QObject::disconnect(m_webView, nullptr, this, nullptr);
    // Inspectors have no parent: they are ours to delete.
    for (const QPointer<QWebInspector> &inspector : qAsConst(m_inspectors))
        delete inspector.data();
    m_inspectors.clear();
}

// Returns a view that is a child of this widget but does not make it the current one; the caller
// stores it.
WebView *BaseView::createWebView(bool withInspector, double viewOpacity, const QString &name)
{
    auto *view = new WebView(this);
    view->setAttribute(Qt::WA_AcceptTouchEvents, false);
    setupPage(view);
    view->setContextMenuPolicy(Qt::PreventContextMenu);
    connect(view, &QWebView::linkClicked, this, &BaseView::handleLinkClicked);
    view->history()->setMaximumItemCount(0);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    view->setAttribute(Qt::WA_TranslucentBackground);
    if (withInspector) {
        view->settings()->setAttribute(QWebSettings::DeveloperExtrasEnabled, true);
        auto *inspector = new QWebInspector;
        inspector->setPage(view->page());
        inspector->setVisible(true);
        m_inspectors.insert(view, inspector);
        if (m_inspectorTabs)
            m_inspectorTabs->addTab(inspector, name);
        // Undoes the PreventContextMenu above, because the inspector is opened from the page's
        // context menu.
        view->setContextMenuPolicy(Qt::DefaultContextMenu);
    }
    connect(view, &WebView::urlsDropped, this, &BaseView::onUrlsDropped);
    // setOpacity() later finds this effect through graphicsEffect(), so the view must keep it.
    auto *effect = new QGraphicsOpacityEffect(view);
    effect->setOpacity(viewOpacity);
    view->setGraphicsEffect(effect);
    return view;
}

// The page is a child of the view, so QWebView deletes it when a later call sets another.
// Delegating all links makes clicks arrive in handleLinkClicked() instead of navigating.
void BaseView::setupPage(QWebView *view)
{
    auto *page = new WebPage(view);
    view->setPage(page);
    page->setNetworkAccessManager(m_networkAccessManager);
    page->settings()->setAttribute(QWebSettings::LocalStorageEnabled, true);
    page->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
}

// Settings belong to the page, so a new page needs the developer extras switched on again. Does
// nothing when the view has no inspector or it was already deleted.
void BaseView::attachInspector(QWebView *view)
{
    QWebInspector *inspector = m_inspectors.value(view, nullptr);
    if (!inspector)
        return;
    view->settings()->setAttribute(QWebSettings::DeveloperExtrasEnabled, true);
    inspector->setPage(view->page());
    inspector->setVisible(true);
}

void BaseView::handleLinkClicked(const QUrl &url)
{
    qDebug("link clicked");
    // Only the host counts, not scheme or port. The link loads in the main view, whichever view
    // was clicked.
    if (url.host(QUrl::FullyDecoded) == m_url.host(QUrl::FullyDecoded)) {
        loadUrl(url);
        return;
    }
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        // The signal goes out from the view that was clicked; a direct call has no such sender and
        // uses the main view.
        auto *view = qobject_cast<WebView *>(sender());
        if (!view)
            view = m_webView;
        emit view->httpLinkClicked(url.toString());
    } else if (scheme == QLatin1String("mailto")) {
        emit linkClicked(url);
    }
}

void BaseView::onUrlsDropped(const QList<QUrl> &urls)
{
    Q_UNUSED(urls)
}

void BaseView::connectPage(QWebView *view)
{
    Q_UNUSED(view)
}

void BaseView::loadUrl(const QUrl &url)
{
    m_webView->load(url);
}

void BaseView::redirect(const QUrl &url, QWebView *view)
{
    if (!view)
        view = m_webView;
    bool hostChanged = false;
    if (url.host(QUrl::FullyDecoded) != m_url.host(QUrl::FullyDecoded)) {
        // Only the host of m_url changes, its path stays; later clicks are then judged against the
        // new host.
        m_url.setHost(url.host(QUrl::FullyDecoded), QUrl::DecodedMode);
        hostChanged = true;
    }
    view->stop();
    qDebug("[%s] redirecting to: %s (ipv6 change: %s)", "BaseView::redirect",
           qUtf8Printable(url.toString()), hostChanged ? "true" : "false");
    setupPage(view);
    attachInspector(view);
    connectPage(view);
    view->load(url);
}

void BaseView::setOpacityProperty(float opacity)
{
    m_opacity = opacity;
    update();
}

void BaseView::setOpacity(float opacity)
{
    if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_webView->graphicsEffect()))
        effect->setOpacity(opacity);
}

void BaseView::setBackgroundColor(const QColor &color)
{
    m_backgroundColor = color;
}

void BaseView::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QColor color = m_backgroundColor;
    // The backdrop's alpha is the inverse of the opacity: 0.5 gives int(127.5) = 127, and 1.0
    // gives 0, fully clear.
    color.setAlpha(int((1.0f - m_opacity) * 255));
    QPainter painter(this);
    painter.fillRect(rect(), color);
}

void BaseView::changeEvent(QEvent *event)
{
    // ActivationChange comes on both gaining and losing activation; isActiveWindow() keeps only
    // the gain.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !isMinimized())
        emit windowActivated();
    QWidget::changeEvent(event);
}
