/*
 * Hosts one engine browser inside a widget and steers it through its life. createBrowser has to
 * come first: it ties the view to a client handler, creates the browser and tells the page its
 * view type, and without a browser the loading, sending and focus calls do nothing. Load failures
 * return from the handler as a signal and may lead to one more try of the last URL. The window
 * class wraps such a view and turns a close request into closing the browser first.
 */
#include "ChromeView.h"

#include "DevToolsClientHandler.h"
#include "browser/BrowserEngine.h"
#include "debugconfig/TesselConfig.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QTabWidget>
#include <QVBoxLayout>

ChromeView::ChromeView(const QString &name, QWidget *parent) : QWidget(parent), m_name(name)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (parent)
        setGeometry(parent->geometry());
}

ChromeView::~ChromeView() = default;

void ChromeView::createBrowser(const std::shared_ptr<ClientHandler> &handler,
                               QTabWidget *inspectorTabs)
{
    BrowserEngine *engine = BrowserEngine::instance();
    if (!engine || !handler)
        return;
    BrowserSettings settings;
    settings.localStorage = settings.applicationCache = !TesselConfig::debugNoCache();
    // Drops the link to an earlier handler. Without this, a repeated call with the same handler
    // would connect twice, and one failure would run the slot twice.
    if (m_handler)
        disconnect(m_handler.get(), nullptr, this, nullptr);
    m_handler = handler;
    m_inspectorTabs = inspectorTabs;
    // Connected before the browser exists, so that a failure during its creation is heard too.
    connect(m_handler.get(), &QClientHandler::loadFailed, this, &ChromeView::onLoadUrlFailed);
    qDebug("Creating a new browser window");
    m_browser = engine->createBrowserSync(this, handler, QUrl(), settings);
    if (!m_browser)
        return;
    if (QWidget *view = m_browser->view())
        layout()->addWidget(view);
    m_browserId = m_browser->identifier();
    // The message is named after the view and carries the browser's id as its one integer, as the
    // "i" pattern of the view-type rows asks. The id must therefore be read first.
    m_browser->sendProcessMessage(BridgeMessage(m_name).add(qint32(m_browserId)));
}

void ChromeView::loadUrl(const QUrl &url)
{
    if (!m_browser)
        return;
    // Remembered for onLoadUrlFailed; each call here allows one new retry.
    m_lastUrl = url;
    m_browser->loadUrl(url);
    // The tab widget is watched, not owned, so the pointer turns null if it is destroyed.
    // m_inspectorShown is never reset, which limits a view to one inspector tab.
    if (m_inspectorTabs && !m_inspectorShown)
        showDevTools();
}

// Uses the browser and the tab widget unchecked; the caller must have made sure of both.
void ChromeView::showDevTools()
{
    m_inspectorShown = true;
    auto handler = std::make_shared<DevToolsClientHandler>();
    auto *inspector = new ChromeViewInspectorParent(handler, nullptr);
    inspector->setGeometry(0, 0, 800, 600);
    // The inspector is created without a parent because the tab widget takes ownership of it here.
    m_inspectorTabs->addTab(inspector, m_name);
    // The tools' window is a child of the tab, which sizes it from now on.
    m_browser->showDevTools(inspector, handler);
    handler->resize(inspector->rect());
}

QUrl ChromeView::currentUrl() const
{
    return m_browser ? m_browser->mainFrameUrl() : QUrl();
}

void ChromeView::closeBrowser(bool force)
{
    if (!m_browser)
        return;
    // The local reference keeps the browser alive through both calls, even if one of them leads
    // back here and clears the member.
    const BrowserPtr browser = m_browser;
    browser->stopLoad();
    browser->closeBrowser(force);
    m_browser.reset();
    // The handler stays referenced by the engine until its browsers are gone;
    // a view without one counts as closing.
    m_handler.reset();
}

void ChromeView::sendMessage(const QString &name, const QByteArray &data)
{
    if (!m_browser)
        return;
    BridgeMessage message(name);
    if (!data.isEmpty()) {
        // Data "ab", a zero byte and "cd" sends "ab". Data that starts with a zero byte still adds
        // an argument, an empty string, whereas empty data adds none.
        const int end = data.indexOf('\0');
        message.add(QString::fromUtf8(end < 0 ? data : data.left(end)));
    }
    qDebug("sending message %s", qUtf8Printable(name));
    m_browser->sendProcessMessage(message);
}

void ChromeView::sendMessage(const QString &name, int value)
{
    if (m_browser)
        m_browser->sendProcessMessage(BridgeMessage(name).add(qint32(value)));
}

void ChromeView::sendProcessMessage(const BridgeMessage &message)
{
    if (m_browser)
        m_browser->sendProcessMessage(message);
}

void ChromeView::focusBrowser()
{
    if (m_browser)
        m_browser->setFocus(true);
}

void ChromeView::setHeaderValues(const QString &language, const QString &region)
{
    if (m_handler)
        m_handler->setHeaderValues(language, region);
}

// Also true before createBrowser, so a window that never got a handler closes at the first
// request.
bool ChromeView::isClosing() const
{
    return !m_handler || m_handler->isClosing();
}

void ChromeView::forwardKeyEvent(QKeyEvent *event)
{
    if (!m_browser || !event ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return;
    QWidget *view = m_browser->view();
    if (!view)
        return;
    // A posted event goes straight to its receiver without Qt's focus handling, so the widget that
    // takes the keyboard for the view has to be looked up here.
    QWidget *target = view->focusProxy() ? view->focusProxy() : view;
    // Posts a copy, because the event queue deletes what it is given while the original still
    // belongs to the caller. The native codes are copied along with the Qt key.
    QCoreApplication::postEvent(target,
                                new QKeyEvent(event->type(), event->key(), event->modifiers(),
                                              event->nativeScanCode(), event->nativeVirtualKey(),
                                              event->nativeModifiers(), event->text(),
                                              event->isAutoRepeat(), event->count()));
}

// Retries just for a network change, and just when the failed URL is the last one asked for,
// ignoring case.
void ChromeView::onLoadUrlFailed(const QString &url, int errorCode)
{
    if (errorCode != BrowserError::NetworkChanged)
        return;
    if (!m_lastUrl.isEmpty() && url.compare(m_lastUrl.toString(), Qt::CaseInsensitive) == 0) {
        qInfo("ChromeView::onLoadUrlFailed retry load (once only) : %s", qUtf8Printable(url));
        const QUrl again = m_lastUrl;
        // Cleared before the new load, so a second failure finds no match and ends in the warning.
        // The reload calls the browser directly for the same reason: ChromeView::loadUrl would
        // store the URL again and permit retries without end.
        m_lastUrl.clear();
        // The signal connection lasts as long as the handler does, which may be longer than the
        // browser, so a failure can arrive after closeBrowser.
        if (m_browser)
            m_browser->loadUrl(again);
        return;
    }
    qWarning("ChromeView::onLoadUrlFailed warning: url not reloaded! - %s", qUtf8Printable(url));
}

ChromeWindowBase::ChromeWindowBase(const QString &name, QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), m_name(name), m_view(new ChromeView(name, this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
}

void ChromeWindowBase::loadUrl(const QUrl &url)
{
    m_view->loadUrl(url);
}

void ChromeWindowBase::createBrowser(const std::shared_ptr<ClientHandler> &handler)
{
    m_view->createBrowser(handler);
}

// The argument is ignored: closing through the window is always forced.
void ChromeWindowBase::closeBrowser(bool)
{
    hide();
    m_view->closeBrowser(true);
}

void ChromeWindowBase::setHeaderValues(const QString &language, const QString &region)
{
    m_view->setHeaderValues(language, region);
}

// With a browser open, the first request starts its closing and is ignored. closeBrowser also
// drops the view's handler, so the next request finds isClosing true and is accepted.
void ChromeWindowBase::closeEvent(QCloseEvent *event)
{
    qDebug("ChromeWindowBase::closeEvent %s", qUtf8Printable(m_name));
    if (m_view->isClosing()) {
        qDebug("Closing!! %s", qUtf8Printable(m_name));
        event->accept();
        return;
    }
    qDebug("closing browser %s", qUtf8Printable(m_name));
    m_view->closeBrowser(true);
    event->ignore();
}
