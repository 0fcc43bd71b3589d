/*
 * Keeps the open browsers by id, queues tasks to the UI thread or to an IO thread of its own, and
 * carries out the window step of a close. The first engine constructed goes into a process-wide
 * pointer, through which the static functions work. createBrowserSync puts a browser into the map,
 * which shares its ownership until finishClose calls forget. On shutdown a back-end calls
 * closeAllNow and stopIoThread before this class's destructor runs.
 */
#include "BrowserEngine.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>

namespace {

QAtomicPointer<BrowserEngine> s_instance;

} // namespace

BrowserEngine::BrowserEngine(QObject *parent)
    : QObject(parent), m_uiThread(QThread::currentThread()), m_ioThread(new QThread),
      m_ioContext(new QObject)
{
    m_ioThread->setObjectName(QStringLiteral("BrowserEngine IO"));
    // Queued calls run in the thread their context object lives in, so this move is what brings IO
    // tasks to the IO thread.
    m_ioContext->moveToThread(m_ioThread);
    m_ioThread->start();
    if (!s_instance.testAndSetOrdered(nullptr, this))
        qWarning("[%s] a browser engine is already installed; this one serves only its own "
                 "browsers",
                 "BrowserEngine::BrowserEngine");
}

BrowserEngine::~BrowserEngine()
{
    m_browsers.clear();
    stopIoThread();
    // Clears the pointer only if it holds this engine; a second engine leaves the installed one in
    // place.
    s_instance.testAndSetOrdered(this, nullptr);
}

void BrowserEngine::stopIoThread()
{
    if (!m_ioThread)
        return;
    // Tasks already posted run; then the thread ends, deleting its context on
    // the way out (a shutdown wait, not a wait on a loop that serves others).
    m_ioContext->deleteLater();
    m_ioThread->quit();
    m_ioThread->wait();
    delete m_ioThread;
    m_ioThread = nullptr;
    m_ioContext = nullptr;
}

void BrowserEngine::closeAllNow()
{
    // A separate list, because finishClose removes each browser from the map through forget.
    const QList<BrowserPtr> open = browsers();
    if (!open.isEmpty())
        qWarning("[%s] %d browser(s) still open at shutdown", "BrowserEngine::closeAllNow",
                 int(open.size()));
    for (const BrowserPtr &browser : open)
        browser->finishClose();
}

BrowserEngine *BrowserEngine::instance()
{
    return s_instance.loadAcquire();
}

bool BrowserEngine::currentlyOn(EngineThread thread)
{
    BrowserEngine *engine = instance();
    if (!engine)
        return false;
    QThread *current = QThread::currentThread();
    return thread == EngineThread::UI ? current == engine->m_uiThread
                                      : current == engine->m_ioThread;
}

bool BrowserEngine::postTask(EngineThread thread, std::function<void()> task)
{
    BrowserEngine *engine = instance();
    if (!engine || !task)
        return false;
    QObject *context =
        thread == EngineThread::UI ? static_cast<QObject *>(engine) : engine->m_ioContext;
    if (!context)
        return false;
    // Queued even when the caller is on the target thread, so the task does not run inside
    // postTask.
    return QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

CookieManager *BrowserEngine::globalCookieManager()
{
    BrowserEngine *engine = instance();
    return engine ? engine->cookieManager() : nullptr;
}

BrowserPtr BrowserEngine::createBrowserSync(QWidget *parent, std::shared_ptr<BrowserClient> client,
                                            const QUrl &url, const BrowserSettings &settings)
{
    Q_ASSERT(QThread::currentThread() == m_uiThread);
    if (!client)
        client = std::make_shared<BrowserClient>();
    // Counted up before use, so the first id is 1; a failed makeBrowser still uses up its id.
    const int id = ++m_lastId;
    BrowserPtr browser = makeBrowser(id, parent, client, settings);
    if (!browser)
        return nullptr;
    // Registered before onAfterCreated, so the client can already find the browser by id there;
    // the load starts only after that callback.
    m_browsers.insert(id, browser);
    client->onAfterCreated(browser);
    if (!url.isEmpty())
        browser->loadUrl(url);
    return browser;
}

BrowserPtr BrowserEngine::browser(int id) const
{
    return m_browsers.value(id);
}

QList<BrowserPtr> BrowserEngine::browsers() const
{
    return m_browsers.values(); // a QMap keeps the ids, which grow, in order
}

void BrowserEngine::forget(const Browser *browser)
{
    m_browsers.remove(browser->identifier());
}

void BrowserEngine::closeTopLevelOf(const BrowserPtr &closing)
{
    QWidget *view = closing->view();
    QPointer<QWidget> window = view ? view->window() : nullptr;
    if (!window) {
        closing->finishClose();
        return;
    }
    // The browsers shown in that window, other than the one closing, go with it.
    QList<BrowserPtr> inside;
    // Collected before the window closes, while the views still tell which window they are in.
    // With browsers 3, 5 and 7 in it and 5 closing, the list holds 3 and 7, and the calls below
    // finish 5, 3, 7 in that order.
    for (const BrowserPtr &other : browsers()) {
        if (other != closing && other->view() && other->view()->window() == window)
            inside.append(other);
    }
    if (!window->close()) {
        closing->closeRefused();
        return;
    }
    closing->finishClose();
    for (const BrowserPtr &other : inside)
        other->finishClose();
}
