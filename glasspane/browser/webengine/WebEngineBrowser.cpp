/*
 * Ties one engine page, its view, its script bridge and its request interceptor to a Browser and
 * its client. Engine signals and overrides come in through the page, the view and the interceptor,
 * and are turned into client calls; answers go back through callback objects or return values.
 * Load state (m_loading, m_loadUrl, m_abortExpected and the network count) is set by the load,
 * stop and cancel paths and used up in onLoadFinished to name the reason for a failure. The
 * constructor builds the objects, connectPage must follow once a shared_ptr owns the browser, and
 * engineDestroy cuts the links again.
 */
#include "WebEngineBrowser.h"

#include "TrafficLog.h"
#include "WebEngineBackend.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineClientCertificateSelection>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>

namespace {

// Messages for a page whose first document is not connected yet wait, up to this many.
constexpr int kMaxWaitingMessages = 1000;
const char kBridgeObjectName[] = "glasspaneBridge";
const char kBridgeScriptName[] = "glasspane-bridge";

NavigationKind navigationKind(QWebEnginePage::NavigationType type)
{
    switch (type) {
    case QWebEnginePage::NavigationTypeLinkClicked:
        return NavigationKind::LinkClicked;
    case QWebEnginePage::NavigationTypeTyped:
        return NavigationKind::Typed;
    case QWebEnginePage::NavigationTypeFormSubmitted:
        return NavigationKind::FormSubmitted;
    case QWebEnginePage::NavigationTypeBackForward:
        return NavigationKind::BackForward;
    case QWebEnginePage::NavigationTypeReload:
        return NavigationKind::Reload;
    case QWebEnginePage::NavigationTypeRedirect:
        return NavigationKind::Redirect;
    default:
        return NavigationKind::Other;
    }
}

// An address as the traffic log shows it: no user name or password.
QString logUrl(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo).toString();
}

const char *resourceTypeName(QWebEngineUrlRequestInfo::ResourceType type)
{
    // The position in this table is the numeric value of the engine's resource type, so the order
    // must follow that enum. Values past the end get the fallback text.
    static const char *const kNames[] = {"main frame",
                                         "sub-frame",
                                         "style sheet",
                                         "script",
                                         "image",
                                         "font",
                                         "sub-resource",
                                         "object",
                                         "media",
                                         "worker",
                                         "shared worker",
                                         "prefetch",
                                         "favicon",
                                         "XHR",
                                         "ping",
                                         "service worker",
                                         "CSP report",
                                         "plug-in resource",
                                         "preload (main frame)",
                                         "preload (sub-frame)"};
    const int index = int(type);
    return index >= 0 && index < int(sizeof kNames / sizeof *kNames) ? kNames[index]
                                                                     : "other resource";
}

// A menu label of the engine as plain text: its mnemonic marks go.
QString plainLabel(const QString &text)
{
    QString plain;
    plain.reserve(text.size());
    // A doubled mark stands for one real ampersand and a single one vanishes: "&Save && Quit"
    // becomes "Save & Quit". A lone mark at the very end is dropped as well.
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&'))
                plain += text.at(++i);
            continue;
        }
        plain += text.at(i);
    }
    return plain;
}

// Plain text as a menu shows it: no mnemonics, no shortcut column, one line.
QString menuText(const QString &label)
{
    QString text = label;
    // The reverse of plainLabel: each ampersand is doubled so that the menu shows it instead of
    // taking it as a mnemonic. The loop below turns tabs into spaces, because a menu treats text
    // after a tab as the shortcut column: "A&B", tab, "C" becomes "A&&B C".
    text.replace(QLatin1Char('&'), QLatin1String("&&"));
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text;
}

// The engine's entries that keep their usual command ids.
int knownMenuId(QWebEnginePage::WebAction action)
{
    switch (action) {
    case QWebEnginePage::Back:
        return MenuId::Back;
    case QWebEnginePage::Forward:
        return MenuId::Forward;
    case QWebEnginePage::Reload:
        return MenuId::Reload;
    case QWebEnginePage::ReloadAndBypassCache:
        return MenuId::ReloadNoCache;
    case QWebEnginePage::Stop:
        return MenuId::StopLoad;
    case QWebEnginePage::Undo:
        return MenuId::Undo;
    case QWebEnginePage::Redo:
        return MenuId::Redo;
    case QWebEnginePage::Cut:
        return MenuId::Cut;
    case QWebEnginePage::Copy:
        return MenuId::Copy;
    case QWebEnginePage::Paste:
        return MenuId::Paste;
    case QWebEnginePage::SelectAll:
        return MenuId::SelectAll;
    case QWebEnginePage::ViewSource:
        return MenuId::ViewSource;
    default:
        // The action's own number is added to a base, so two different actions never share an id
        // here.
        return MenuId::EngineOtherFirst + int(action);
    }
}

// Carries the answer to a deferred certificate error. The first answer counts and later ones are
// ignored, so the client may answer at once, later or not at all.
class WebEngineCertificateErrorCallback : public CertificateErrorCallback
{
public:
    WebEngineCertificateErrorCallback(const QWebEngineCertificateError &error, int browserId,
                                      std::shared_ptr<TrafficLog> log)
        : m_error(error), m_browserId(browserId), m_log(std::move(log))
    {
    }
    // If the last reference goes without an answer, the error is rejected; otherwise the deferred
    // load would wait for a decision that can no longer come.
    ~WebEngineCertificateErrorCallback() override { proceed(false); }
    void proceed(bool allow) override
    {
        if (m_answered)
            return;
        m_answered = true;
        TRAFFIC_LOG(m_log,
                    QStringLiteral("browser %1: certificate error %2 for %3: %4")
                        .arg(QString::number(m_browserId), QString::number(int(m_error.error())),
                             logUrl(m_error.url()),
                             allow ? QStringLiteral("accepted") : QStringLiteral("rejected")));
        if (allow)
            m_error.ignoreCertificateError();
        else
            m_error.rejectCertificate();
    }

private:
    // A copy of its own, because the answer may come long after the engine's call has returned.
    QWebEngineCertificateError m_error;
    int m_browserId;
    std::shared_ptr<TrafficLog> m_log;
    bool m_answered = false;
};

// The engine offers the certificates it found for the server; the client's
// answer is matched against them by its DER encoding.
class WebEngineClientCertificateCallback : public ClientCertificateCallback
{
public:
    WebEngineClientCertificateCallback(const QWebEngineClientCertificateSelection &selection,
                                       int browserId, std::shared_ptr<TrafficLog> log)
        : m_selection(selection), m_browserId(browserId), m_log(std::move(log))
    {
    }
    // Letting go of the callback unanswered sends no certificate, so the server's request does not
    // stay open. After an answer this does nothing.
    ~WebEngineClientCertificateCallback() override { selectNone(); }
    void select(const QByteArray &certificatePem, const QByteArray &) override
    {
        if (m_answered)
            return;
        m_answered = true;
        // Comparing DER makes differences in PEM line breaks or surrounding text irrelevant. PEM
        // that does not read gives an empty encoding, which the loop below refuses to match with
        // anything.
        const QByteArray wanted = QSslCertificate(certificatePem, QSsl::Pem).toDer();
        const QVector<QSslCertificate> offered = m_selection.certificates();
        for (const QSslCertificate &certificate : offered) {
            if (!wanted.isEmpty() && certificate.toDer() == wanted) {
                TRAFFIC_LOG(m_log,
                            QStringLiteral("browser %1: client certificate for %2: the "
                                           "desktop's")
                                .arg(QString::number(m_browserId), m_selection.host().authority()));
                // The engine's own certificate object is passed back, not one built from the
                // client's PEM. The private key parameter goes unused, since the engine finds the
                // key itself.
                m_selection.select(certificate);
                return;
            }
        }
        qWarning("[%s] browser %d: the desktop certificate is not among the %d the engine "
                 "offers for %s; none sent",
                 "WebEngineClientCertificateCallback::select", m_browserId, int(offered.size()),
                 qUtf8Printable(m_selection.host().toString()));
        TRAFFIC_LOG(m_log, QStringLiteral("browser %1: client certificate for %2: none (the "
                                          "desktop's is not among the engine's)")
                               .arg(QString::number(m_browserId), m_selection.host().authority()));
        m_selection.selectNone();
    }
    // Shares m_answered with select, so whichever of the two runs first decides and the engine
    // gets one answer.
    void selectNone() override
    {
        if (m_answered)
            return;
        m_answered = true;
        TRAFFIC_LOG(m_log, QStringLiteral("browser %1: client certificate for %2: none")
                               .arg(QString::number(m_browserId), m_selection.host().authority()));
        m_selection.selectNone();
    }

private:
    QWebEngineClientCertificateSelection m_selection;
    int m_browserId;
    std::shared_ptr<TrafficLog> m_log;
    bool m_answered = false;
};

} // namespace

// ---- the page's bridge object ----------------------------------------------

PageBridge::PageBridge(WebEngineBrowser *browser, QObject *parent)
    : QObject(parent), m_browser(browser)
{
}

void PageBridge::postMessage(const QString &wire)
{
    if (m_browser)
        m_browser->fromPage(wire);
}

// Called by the page over the web channel once its side of the bridge is ready; this releases the
// messages waiting in the browser.
void PageBridge::pageReady()
{
    if (m_browser)
        m_browser->pageConnected();
}

// ---- requests --------------------------------------------------------------

RequestInterceptor::RequestInterceptor(std::weak_ptr<Browser> browser,
                                       std::shared_ptr<BrowserClient> client,
                                       std::shared_ptr<TrafficLog> log, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), m_browser(std::move(browser)),
      m_client(std::move(client)), m_log(std::move(log))
{
}

// Asks the client about a request before it leaves. The client works on a ResourceRequest, not on
// the engine's object, and the result is copied back afterwards: either the request is blocked, or
// the request's headers are set on it. With the interceptor detached, or the browser or client
// gone, the request passes unchanged.
void RequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    if (m_detached.loadAcquire())
        return;
    // Holding the strong reference for the whole call keeps the browser alive while the client
    // looks at the request.
    const BrowserPtr browser = m_browser.lock();
    if (!browser || !m_client)
        return;
    ResourceRequest request(info.requestUrl(), info.requestMethod(),
                            info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame);
    const bool blocked = m_client->onBeforeResourceLoad(browser, request);
    // Logged before the block is applied, so blocked requests appear too. The headers are read
    // after the client's call, so what it added is in the line.
    if (m_log) {
        QString line =
            QStringLiteral("browser %1: %2 %3 (%4)")
                .arg(QString::number(browser->identifier()), QString::fromLatin1(request.method()),
                     logUrl(request.url()), QLatin1String(resourceTypeName(info.resourceType())));
        if (blocked)
            line += QStringLiteral(" blocked");
        for (const auto &header : request.headers())
            line += QStringLiteral("; ") + QString::fromLatin1(header.first) +
                    QStringLiteral(": ") + QString::fromUtf8(header.second);
        TRAFFIC_LOG(m_log, line);
    }
    if (blocked) {
        info.block(true);
        return;
    }
    for (const auto &header : request.headers())
        info.setHttpHeader(header.first, header.second);
}

// ---- the view --------------------------------------------------------------

BrowserView::BrowserView(WebEngineBrowser *browser, QWidget *parent)
    : QWebEngineView(parent), m_browser(browser)
{
}

// The base class is not called, so the engine's default menu does not open. The event is accepted
// even without a browser, which keeps it from going on to the parent widget.
void BrowserView::contextMenuEvent(QContextMenuEvent *event)
{
    if (m_browser)
        m_browser->showContextMenu(event->globalPos());
    event->accept();
}

void BrowserView::dragEnterEvent(QDragEnterEvent *event)
{
    QStringList fileNames;
    if (const QMimeData *data = event->mimeData()) {
        for (const QUrl &url : data->urls()) {
            if (url.isLocalFile())
                fileNames << url.toLocalFile();
        }
    }
    // True from the client means that the drag is refused. The client is asked even when the list
    // is empty, as with dragged text or web links; whatever it lets through goes to the engine's
    // normal handling.
    if (m_browser && m_browser->dragEntered(fileNames)) {
        event->ignore();
        return;
    }
    QWebEngineView::dragEnterEvent(event);
}

// ---- popups ----------------------------------------------------------------

PopupProbe::PopupProbe(std::weak_ptr<Browser> opener, QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent), m_opener(std::move(opener))
{
    // A popup opened without an address may never navigate, and its probe would then stay around
    // until the opener's page goes. The probe is the timer's context object, so deleting it
    // earlier also cancels the timer.
    QTimer::singleShot(kBoundMs, this, [this] {
        if (m_taken)
            return;
        qInfo("[%s] a popup that never navigated is closed", "PopupProbe");
        m_taken = true;
        deleteLater();
    });
}

// Learns the popup's address from its first main frame navigation and hands it to the opener.
// Returning false in all cases means the probe itself never loads anything.
bool PopupProbe::acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame)
{
    if (m_taken || !isMainFrame)
        return false;
    // Deletion happens later, so this flag makes further navigations and the timer do nothing in
    // the meantime.
    m_taken = true;
    // The task may run after the probe is deleted, so it takes its own copies of the weak
    // reference and the address. An opener that is gone by then gets no popup.
    std::weak_ptr<Browser> opener = m_opener;
    BrowserEngine::postTask(EngineThread::UI, [opener, url] {
        if (const BrowserPtr browser = opener.lock())
            static_cast<WebEngineBrowser *>(browser.get())->openPopup(url);
    });
    deleteLater();
    return false;
}

// ---- the page --------------------------------------------------------------

BrowserPage::BrowserPage(WebEngineBrowser *browser, QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent), m_browser(browser)
{
}

// Hands an overridable error to the client and holds the load until its callback is answered.
// Without a client, or when the error cannot be overridden, false refuses the certificate at once
// and the client hears nothing of it here.
bool BrowserPage::certificateError(const QWebEngineCertificateError &error)
{
    const std::shared_ptr<BrowserClient> client = m_browser ? m_browser->client() : nullptr;
    if (!client || !error.isOverridable())
        return false;
    // The parameter is const, so a copy is deferred and given to the callback.
    QWebEngineCertificateError deferred = error;
    deferred.defer();
    auto callback = std::make_shared<WebEngineCertificateErrorCallback>(
        deferred, m_browser->identifier(), m_browser->trafficLog());
    // False from the client means that it will not answer, so the error is rejected here. Should
    // it have answered already, this second answer is ignored.
    if (!client->onCertificateError(m_browser->self(), int(error.error()), error.url(),
                                    error.certificateChain(), callback))
        callback->proceed(false);
    return true;
}

void BrowserPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                           const QString &message, int line, const QString &source)
{
    const std::shared_ptr<BrowserClient> client = m_browser ? m_browser->client() : nullptr;
    // True from the client means the message is dealt with and the engine's own output is skipped.
    // The order of line and source differs between the two calls.
    if (client && client->onConsoleMessage(m_browser->self(), message, source, line))
        return;
    QWebEnginePage::javaScriptConsoleMessage(level, message, line, source);
}

bool BrowserPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    const std::shared_ptr<BrowserClient> client = m_browser ? m_browser->client() : nullptr;
    if (!client)
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    NavigationKind kind = navigationKind(type);
    // The engine tells a page's own reload as a script's navigation (a
    // client redirect) to the page shown, and the viewer's load of the page
    // shown as typed; both reload it.
    if (isMainFrame &&
        (kind == NavigationKind::Redirect || kind == NavigationKind::Other ||
         kind == NavigationKind::Typed) &&
        url == this->url())
        kind = NavigationKind::Reload;
    // True from the client cancels the navigation, the opposite of this method's own result, where
    // true lets it go on.
    if (!client->onBeforeBrowse(m_browser->self(), url, kind, isMainFrame))
        return true;
    // A navigation the client cancels ends as a load the layer stopped.
    if (isMainFrame)
        m_browser->navigationCancelled();
    return false;
}

QWebEnginePage *BrowserPage::createWindow(WebWindowType)
{
    if (!m_browser)
        return nullptr;
    // The engine needs a page to put the new window into before its address is known, so it gets a
    // probe, which passes the address to openPopup. As a child of this page the probe cannot
    // outlive it.
    return new PopupProbe(m_browser->self(), profile(), this);
}

// ---- the browser -----------------------------------------------------------

WebEngineBrowser::WebEngineBrowser(WebEngineBackend *engine, int id, QWidget *parent,
                                   std::shared_ptr<BrowserClient> client,
                                   const BrowserSettings &settings)
    : Browser(engine, id, std::move(client)), m_backend(engine),
      m_view(new BrowserView(this, parent))
{
    m_view->setObjectName(QStringLiteral("BrowserView%1").arg(id));
    // The view owns the page, and the page owns the bridge and the channel, so deleting the view
    // takes all of them down.
    m_page = new BrowserPage(this, engine->profile(), m_view);
    m_page->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled,
                                     settings.localStorage);

    m_bridge = new PageBridge(this, m_page);
    auto *channel = new QWebChannel(m_page);
    channel->registerObject(QLatin1String(kBridgeObjectName), m_bridge);
    m_page->setWebChannel(channel);

    // Done before any load, so that the very first document already gets the bridge.
    installScripts();

    m_view->setPage(m_page);
    if (parent) {
        m_view->resize(parent->size());
        m_view->show();
    }
}

WebEngineBrowser::~WebEngineBrowser()
{
    // After an earlier engineDestroy the pointers are null, so this second run changes nothing.
    engineDestroy();
}

// Attaches the request interceptor and routes the page's signals to this browser. The receiver of
// the connections is the backend, which is what lets engineDestroy drop them together by
// disconnecting from it. The handlers hold weak references, so a connection never keeps a browser
// alive.
void WebEngineBrowser::connectPage()
{
    std::weak_ptr<Browser> weak = weak_from_this();
    m_interceptor = new RequestInterceptor(weak, client(), m_backend->trafficLog(), m_page);
    m_page->setUrlRequestInterceptor(m_interceptor);

    // Wraps an action so that it runs only while the browser exists, with a strong reference held
    // until it returns. For loadFinished(true) the wrapper locks the browser and calls the action
    // with the browser and true.
    const auto guarded = [weak](auto action) {
        return [weak, action](auto &&...arguments) {
            if (const BrowserPtr self = weak.lock())
                action(static_cast<WebEngineBrowser *>(self.get()), arguments...);
        };
    };
    QObject::connect(m_page, &QWebEnginePage::loadStarted, m_backend,
                     guarded([](WebEngineBrowser *self) { self->onLoadStarted(); }));
    QObject::connect(m_page, &QWebEnginePage::loadFinished, m_backend,
                     guarded([](WebEngineBrowser *self, bool ok) { self->onLoadFinished(ok); }));
    QObject::connect(
        m_page, &QWebEnginePage::selectClientCertificate, m_backend,
        guarded([](WebEngineBrowser *self, const QWebEngineClientCertificateSelection &selection) {
            self->onSelectClientCertificate(selection);
        }));
    // The engine clears the process's id before it tells of the end, and the
    // page may have its first process before these connections exist.
    QObject::connect(m_page, &QWebEnginePage::renderProcessPidChanged, m_backend,
                     guarded([](WebEngineBrowser *self, qint64) { self->noteRenderProcess(); }));
    QObject::connect(
        m_page, &QWebEnginePage::renderProcessTerminated, m_backend,
        guarded([](WebEngineBrowser *self, QWebEnginePage::RenderProcessTerminationStatus status,
                   int exitCode) { self->onRenderProcessTerminated(status, exitCode); }));
    QObject::connect(m_page, &QWebEnginePage::windowCloseRequested, m_backend,
                     guarded([](WebEngineBrowser *self) { self->pageAllowsClose(); }));
    // The view is half destroyed when it says so: the close that follows
    // must not touch it any more.
    QObject::connect(m_view, &QObject::destroyed, m_backend,
                     guarded([](WebEngineBrowser *self, QObject *) {
                         self->m_view.clear();
                         self->viewDestroyed();
                     }));
}

QWidget *WebEngineBrowser::engineView() const
{
    return m_view;
}

// Starts a load and, when one is already running, reports that one to the client as aborted, under
// the old address.
void WebEngineBrowser::engineLoad(const QUrl &url)
{
    if (!m_page)
        return;
    if (m_loading) {
        // The engine says nothing of a load that another replaces; the layer does.
        const QUrl replaced = m_loadUrl;
        // Posted instead of called directly, so the client is not re-entered from inside its own
        // load call.
        std::weak_ptr<Browser> weak = weak_from_this();
        BrowserEngine::postTask(EngineThread::UI, [weak, replaced] {
            const BrowserPtr browser = weak.lock();
            const std::shared_ptr<BrowserClient> c = browser ? browser->client() : nullptr;
            if (c)
                c->onLoadError(browser, BrowserError::Aborted, QStringLiteral("aborted"), replaced);
        });
    }
    // Set before the load starts, because onLoadStarted takes an empty address as a sign that the
    // page itself began the navigation.
    m_loadUrl = url;
    // A stop meant for the earlier load must not make a failure of this one count as aborted.
    m_abortExpected = false;
    m_page->load(url);
}

QUrl WebEngineBrowser::engineMainFrameUrl() const
{
    return m_page ? m_page->url() : QUrl();
}

void WebEngineBrowser::engineStop()
{
    if (!m_page)
        return;
    // With no load running, no failure would follow to use up the flag, and it could mislabel a
    // later one.
    if (m_loading)
        m_abortExpected = true;
    m_page->triggerAction(QWebEnginePage::Stop);
}

void WebEngineBrowser::engineRequestClose()
{
    // The page's unload handlers run first. If they allow the close, windowCloseRequested arrives
    // and leads to pageAllowsClose; if not, the page stays.
    if (m_page)
        m_page->triggerAction(QWebEnginePage::RequestClose);
}

void WebEngineBrowser::engineSetFocus(bool focus)
{
    if (!m_view)
        return;
    if (focus)
        m_view->setFocus();
    else
        m_view->clearFocus();
}

// Sends a message at once when a document has connected, and queues it otherwise, since a signal
// emitted with no script listening is lost.
void WebEngineBrowser::engineSendToPage(const QByteArray &wire)
{
    if (!m_bridge)
        return;
    if (m_pageConnected) {
        emit m_bridge->message(QString::fromUtf8(wire));
        return;
    }
    // The queue stays at 1000 entries at most: message 1001 pushes out the first, and the order of
    // the rest is kept.
    if (m_toPage.size() >= kMaxWaitingMessages) {
        qWarning("[%s] browser %d: %d messages wait for the page; the oldest is dropped",
                 "WebEngineBrowser::engineSendToPage", identifier(), kMaxWaitingMessages);
        m_toPage.removeFirst();
    }
    m_toPage.append(wire);
}

void WebEngineBrowser::pageConnected()
{
    // Set before the queue is emptied, so a message sent from now on goes straight out and is not
    // left in a queue nobody drains.
    m_pageConnected = true;
    // The queue is moved out first, so that a nested call finds it empty and nothing is sent
    // twice. Messages go out in the order they were queued.
    const QByteArrayList waiting = std::move(m_toPage);
    m_toPage.clear();
    for (const QByteArray &wire : waiting) {
        // Checked anew for each message, since delivering one may lead to the browser's end, which
        // clears the bridge.
        if (m_bridge)
            emit m_bridge->message(QString::fromUtf8(wire));
    }
}

void WebEngineBrowser::engineSetPageScript(const QString &name, const QString &source,
                                           bool subFrames)
{
    // A script set anew keeps its place among the others.
    auto found = std::find_if(m_pageScripts.begin(), m_pageScripts.end(),
                              [&name](const PageScript &script) { return script.name == name; });
    // An empty source means removal; removing a name that is not there is harmless.
    if (source.isEmpty()) {
        if (found != m_pageScripts.end())
            m_pageScripts.erase(found);
    } else if (found != m_pageScripts.end()) {
        *found = {name, source, subFrames};
    } else {
        m_pageScripts.append({name, source, subFrames});
    }
    // Scripts run when a document is created, so the document now shown keeps what it got and the
    // change shows from the next one on.
    installScripts();
}

// The engine does not keep the order of a page's scripts, so the bridge and
// the page scripts go in as one script, the bridge first, each page script in
// a function of its own.
void WebEngineBrowser::installScripts()
{
    if (!m_page)
        return;
    QString source = WebEngineBackend::bridgeScriptSource();
    bool anySubFrames = false;
    for (const PageScript &script : qAsConst(m_pageScripts)) {
        // One page script that wants sub-frames makes the whole joined script run in them, the
        // bridge included. The others then leave early by the window.top test: with A for all
        // frames and B for the main frame, a sub-frame runs the bridge and A, while B returns at
        // its first line.
        anySubFrames = anySubFrames || script.subFrames;
        // The leading semicolon ends a last statement that lacks one; without it the bracket would
        // be read as a call on the text before. The line break after the source likewise closes a
        // line comment at its end.
        source += QStringLiteral("\n;(function () {\n");
        if (!script.subFrames)
            source += QStringLiteral("if (window !== window.top) return;\n");
        source += script.source + QStringLiteral("\n}).call(window);\n");
    }
    QWebEngineScriptCollection &scripts = m_page->scripts();
    // Inserting does not replace a script of the same name, so the old one has to go first or both
    // would run.
    for (const QWebEngineScript &old : scripts.findScripts(QLatin1String(kBridgeScriptName)))
        scripts.remove(old);
    QWebEngineScript script;
    script.setName(QLatin1String(kBridgeScriptName));
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The page's own scripts run in the main world; in another world they would not see the
    // bridge's global object.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(anySubFrames);
    scripts.insert(script);
}

// Cuts the browser off from its engine objects and then lets the view go. Links are cut first, so
// that nothing the objects still do on their way out reaches the browser. It may be called more
// than once.
void WebEngineBrowser::engineDestroy()
{
    m_toPage.clear();
    if (m_interceptor)
        m_interceptor->detach();
    if (m_page) {
        m_page->disconnect(m_backend);
        m_page->detach();
    }
    if (m_bridge)
        m_bridge->detach();
    m_bridge.clear();
    m_interceptor = nullptr;
    // When the view's own destruction led here, m_view has been cleared already and this part is
    // skipped.
    if (m_view) {
        m_view->disconnect(m_backend);
        m_view->detach();
        // Deferred, because the close may have started in one of the view's or page's own signals,
        // whose code still has to return.
        m_view->deleteLater();
    }
    m_page.clear();
    m_view.clear();
}

void WebEngineBrowser::engineShowDevTools(Browser &devTools)
{
    // The cast relies on both browsers coming from this engine.
    auto &tools = static_cast<WebEngineBrowser &>(devTools);
    if (m_page && tools.m_page)
        m_page->setDevToolsPage(tools.m_page);
}

// Translates the engine's menu into a model the client can change, then shows a second menu built
// from the result. The engine's menu is never shown; it stays as the source of the actions that
// carry out its commands. A choice goes to the client first, and to the engine's action if the
// client does not take it.
void WebEngineBrowser::showContextMenu(const QPoint &globalPosition)
{
    const std::shared_ptr<BrowserClient> c = client();
    if (!m_view || !m_page || !c)
        return;
    // The engine's menu for the place clicked; its actions run the engine's commands.
    QMenu *engineMenu = m_page->createStandardContextMenu();
    ContextMenuModel model;
    QHash<int, QPointer<QAction>> engineActions;
    int suggestion = MenuId::SpellCheckSuggestionFirst;
    for (QAction *action : engineMenu->actions()) {
        if (action->isSeparator()) {
            ContextMenuEntry separator;
            separator.separator = true;
            model.append(separator);
            continue;
        }
        int id = 0;
        // Finds which engine command an entry stands for by comparing action pointers, not labels,
        // which vary with the language. An id of 0 means nothing matched yet, and the loop ends as
        // soon as one does.
        for (int w = 0; w < QWebEnginePage::WebActionCount && !id; ++w) {
            if (m_page->action(QWebEnginePage::WebAction(w)) == action)
                id = knownMenuId(QWebEnginePage::WebAction(w));
        }
        // Numbered in menu order, so the first suggestion gets the first id of the range and the
        // next one the id after it.
        if (!id)
            id = suggestion++; // the menu's own entries: spelling suggestions
        engineActions.insert(id, action);
        model.append({id, plainLabel(action->text()), false, action->isEnabled()});
    }
    c->onBeforeContextMenu(self(), model);
    // A client that empties the model wants no menu. Nothing was shown, so no dismissal is
    // reported either.
    if (model.isEmpty()) {
        delete engineMenu;
        return;
    }

    auto *menu = new QMenu(m_view);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The engine's actions are needed until a choice has been handled, so their menu lives exactly
    // as long as the visible one, which deletes itself when closed.
    QObject::connect(menu, &QObject::destroyed, engineMenu, &QObject::deleteLater);
    std::weak_ptr<Browser> weak = weak_from_this();
    for (const ContextMenuEntry &entry : qAsConst(model)) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        QAction *item = menu->addAction(menuText(entry.label));
        item->setEnabled(entry.enabled);
        const int id = entry.commandId;
        // Null for an id the client added itself; such an entry does nothing unless the client
        // handles it. The QPointer also covers an action deleted before the choice.
        const QPointer<QAction> engineAction = engineActions.value(id);
        QObject::connect(item, &QAction::triggered, m_backend, [weak, id, engineAction] {
            const BrowserPtr browser = weak.lock();
            const std::shared_ptr<BrowserClient> c = browser ? browser->client() : nullptr;
            if (c && c->onContextMenuCommand(browser, id))
                return;
            if (engineAction)
                engineAction->trigger();
        });
    }
    // A chosen entry runs after the menu hides: the menu counts as dismissed
    // once that is done.
    QObject::connect(menu, &QMenu::aboutToHide, m_backend, [weak] {
        // Posting puts this behind the triggered handler, so the client hears of the command
        // before the dismissal.
        BrowserEngine::postTask(EngineThread::UI, [weak] {
            const BrowserPtr browser = weak.lock();
            if (const std::shared_ptr<BrowserClient> c = browser ? browser->client() : nullptr)
                c->onContextMenuDismissed(browser);
        });
    });
    // Returns at once, while the menu is still open. That is why the menu is on the heap and the
    // handlers above hold weak references.
    menu->popup(globalPosition);
}

void WebEngineBrowser::navigationCancelled()
{
    // The engine tells of the cancelled navigation's load after this, as a failure.
    m_abortExpected = true;
}

bool WebEngineBrowser::dragEntered(const QStringList &fileNames)
{
    const std::shared_ptr<BrowserClient> c = client();
    return c && c->onDragEnter(self(), fileNames);
}

const std::shared_ptr<TrafficLog> &WebEngineBrowser::trafficLog() const
{
    return m_backend->trafficLog();
}

// Remembers the last process id that was not 0. If the page reports 4242 and later 0, 4242 stays,
// so that the end of the process can still be reported with its id.
void WebEngineBrowser::noteRenderProcess()
{
    if (m_page && m_page->renderProcessPid() != 0)
        m_renderProcessPid = m_page->renderProcessPid();
}

void WebEngineBrowser::onLoadStarted()
{
    noteRenderProcess();
    m_loading = true;
    // The count to compare with when the load fails. Changes that are still waiting are taken in
    // first, so one from before the load is not blamed for its failure.
    m_networkChangesAtStart = m_backend->networkChanges();
    if (m_loadUrl.isEmpty()) // a navigation of the page's own
        m_loadUrl = m_page->requestedUrl();
    TRAFFIC_LOG(trafficLog(), QStringLiteral("browser %1: load started %2")
                                  .arg(QString::number(identifier()), logUrl(m_loadUrl)));
    if (const std::shared_ptr<BrowserClient> c = client())
        c->onLoadStart(self());
}

// Reports the end of a load to the client and, for a failure, works out the reason from what was
// noted while it ran, since the engine gives just success or failure.
void WebEngineBrowser::onLoadFinished(bool ok)
{
    noteRenderProcess();
    m_loading = false;
    // Flag and address are taken and reset before any early return and on success too, so neither
    // leaks into the next load.
    const bool aborted = std::exchange(m_abortExpected, false);
    const QUrl url = std::exchange(m_loadUrl, QUrl());
    const std::shared_ptr<BrowserClient> c = client();
    if (!c || !m_page)
        return;
    if (ok) {
        TRAFFIC_LOG(trafficLog(), QStringLiteral("browser %1: load finished %2")
                                      .arg(QString::number(identifier()), logUrl(m_page->url())));
        c->onLoadEnd(self(), 0);
        return;
    }
    // The address noted at the start is preferred, because the page may already point elsewhere;
    // the requested one stands in when none was noted.
    const QUrl failed = url.isEmpty() ? m_page->requestedUrl() : url;
    int code = BrowserError::Failed;
    QString text = QStringLiteral("the load failed");
    // A stop by the layer outranks a network change that happened during the same load. Without a
    // stop, a count of 3 at the start and 4 now gives NetworkChanged, while 3 and 3 leaves the
    // plain failure.
    if (aborted) {
        code = BrowserError::Aborted;
        text = QStringLiteral("aborted");
    } else if (m_backend->networkChanges() != m_networkChangesAtStart) {
        code = BrowserError::NetworkChanged;
        text = QStringLiteral("the host's network changed");
    }
    TRAFFIC_LOG(trafficLog(), QStringLiteral("browser %1: load failed %2: %3 (%4)")
                                  .arg(QString::number(identifier()), logUrl(failed), text,
                                       QString::number(code)));
    c->onLoadError(self(), code, text, failed);
}

void WebEngineBrowser::onRenderProcessTerminated(
    QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    RenderProcessEnd end;
    switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
        end.status = RenderTermination::Normal;
        break;
    case QWebEnginePage::AbnormalTerminationStatus:
        end.status = RenderTermination::Abnormal;
        break;
    case QWebEnginePage::CrashedTerminationStatus:
        end.status = RenderTermination::Crashed;
        break;
    case QWebEnginePage::KilledTerminationStatus:
        end.status = RenderTermination::Killed;
        break;
    }
    end.exitCode = exitCode;
    // Takes a newer id if the page still has one; usually it is 0 by now and the remembered id is
    // reported.
    noteRenderProcess();
    end.pid = m_renderProcessPid;
    TRAFFIC_LOG(trafficLog(), QStringLiteral("browser %1: render process %2 ended: status %3, "
                                             "exit code %4")
                                  .arg(identifier())
                                  .arg(end.pid)
                                  .arg(int(status))
                                  .arg(exitCode));
    renderProcessEnded(end);
}

void WebEngineBrowser::onSelectClientCertificate(
    const QWebEngineClientCertificateSelection &selection)
{
    const std::shared_ptr<BrowserClient> c = client();
    // The callback holds its own copy of the selection, so the client may keep it and answer after
    // this handler has returned.
    auto callback =
        std::make_shared<WebEngineClientCertificateCallback>(selection, identifier(), trafficLog());
    // With no client, or one that declines, the server is told at once that there is no
    // certificate. If the client answered before declining, this changes nothing.
    if (!c || !c->onSelectClientCertificate(self(), selection.host(), callback))
        callback->selectNone();
}
