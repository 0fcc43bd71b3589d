/*
 * Gives network requests a system proxy and asks the user for proxy credentials. A request reaches
 * ProxyFactory::queryProxy(), which answers from its cache or asks WinProxyResolver; that runs the
 * lookup on a detached thread and stops waiting after a timeout. A challenge from the proxy
 * arrives in onProxyAuthenticationRequired(), which shows CredentialsDialog on the GUI thread. The
 * lookup function, the lookup count and the dialog's parent widget are process-wide.
 */
#include "InternetNetworkAccessManager.h"

#include "AllStrings.h"
#include "AppSettings.h"
#include "log4qt/Logger.h"

#include <QApplication>
#include <QAuthenticator>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

Log4Qt::Logger *proxyLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("Main"));
}

std::mutex g_resolverMutex;
WinProxyResolver::Lookup g_lookup;
std::atomic<int> g_lookupCount{0};
QPointer<QWidget> g_credentialsParent;

} // namespace

QList<QNetworkProxy> ProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    QList<QNetworkProxy> answer;
    if (AppSettings::instance().proxySupportEnabled()) {
        QMutexLocker lock(&m_lock);
        // One answer is kept for later queries, whatever their target, until clearCache(). An
        // empty answer after a timeout is kept too and means a direct connection.
        if (!m_cacheValid) {
            WinProxyResolver *resolver = WinProxyResolver::instance();
            m_cached = resolver
                           ? resolver->queryProxy(
                                 query, AppSettings::instance().proxyQueryTimeoutSec() * 1000UL)
                           : QList<QNetworkProxy>();
            m_cacheValid = true;
        }
        answer = m_cached;
    }
    // No answer means a direct connection (said explicitly, as the network
    // stack expects a non-empty list).
    if (answer.isEmpty())
        answer.append(QNetworkProxy(QNetworkProxy::NoProxy));
    return answer;
}

void ProxyFactory::clearCache()
{
    QMutexLocker lock(&m_lock);
    m_cached.clear();
    m_cacheValid = false;
}

// Shared by the caller and the lookup thread. The mutex guards done and result; query and lookup
// are set before the thread starts and are only read after that.
struct WinProxyResolver::Run
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    QNetworkProxyQuery query;
    QList<QNetworkProxy> result;
    Lookup lookup;
};

// Takes the same non-recursive mutex that queryProxy() holds while it waits, so it must not be
// called with that mutex held.
WinProxyResolver *WinProxyResolver::instance()
{
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    static WinProxyResolver *resolver = new WinProxyResolver;
    return resolver;
}

void WinProxyResolver::setSystemLookup(Lookup lookup)
{
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    g_lookup = std::move(lookup);
}

int WinProxyResolver::lookupCount()
{
    return g_lookupCount.load();
}

QList<QNetworkProxy> WinProxyResolver::queryProxy(const QNetworkProxyQuery &query,
                                                  unsigned long milliseconds)
{
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    // m_thread is the run last given up on. While it still works, new queries get an empty list at
    // once, so slow lookups do not pile up threads. With a 5 s limit and an 8 s lookup, a query at
    // 6 s returns empty and one at 9 s starts a new lookup.
    if (m_thread) {
        std::lock_guard<std::mutex> runLock(m_thread->mutex);
        if (!m_thread->done)
            return {};
    }
    m_thread.reset();

    auto run = std::make_shared<Run>();
    run->query = query;
    run->lookup = g_lookup;
    ++g_lookupCount;
    // The thread holds its own share of the run, so a caller that gives up
    // never waits for it and its late answer is simply dropped.
    std::thread(&WinProxyResolver::WinProxyResolverThread, run).detach();

    std::unique_lock<std::mutex> runLock(run->mutex);
    // The predicate covers a lookup that finished before the wait began as well as a spurious
    // wakeup.
    if (!run->ended.wait_for(runLock, std::chrono::milliseconds(milliseconds),
                             [&] { return run->done; })) {
        runLock.unlock();
        proxyLogger()->debug("Unable to resolve proxy");
        m_thread = run;
        return {};
    }
    // Copied under runLock, which is declared after run and so unlocks before run gives up its
    // share of the mutex.
    return run->result;
}

void WinProxyResolver::WinProxyResolverThread(std::shared_ptr<Run> run)
{
    proxyLogger()->debug("Started Proxy thread");
    // Runs without the run's mutex, because the waiting caller needs that mutex to return when its
    // time is up.
    const QList<QNetworkProxy> result = run->lookup
                                            ? run->lookup(run->query)
                                            : QNetworkProxyFactory::systemProxyForQuery(run->query);
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->result = result;
        run->done = true;
    }
    run->ended.notify_all();
    proxyLogger()->debug("Finished Proxy thread");
}

CredentialsDialog::CredentialsDialog(const QString &prompt, QWidget *parent) : QDialog(parent)
{
    const auto tr = [](const char *text) {
        return QCoreApplication::translate("CredentialsDialog", text);
    };
    resize(400, 210);
    setWindowTitle(tr("Dialog"));

    auto *description = new QLabel(tr("Credential"), this);
    description->setObjectName("labelDescription");
    description->setGeometry(20, 20, 351, 41);
    description->setWordWrap(true);

    auto *userLabel = new QLabel(tr("Username:"), this);
    userLabel->setObjectName("labelUsername");
    userLabel->setGeometry(20, 80, 81, 16);
    m_userName = new QLineEdit(this);
    m_userName->setObjectName("editUserName");
    m_userName->setGeometry(120, 80, 181, 22);

    auto *passwordLabel = new QLabel(tr("Password:"), this);
    passwordLabel->setObjectName("labelPassword");
    passwordLabel->setGeometry(20, 120, 91, 16);
    m_password = new QLineEdit(this);
    m_password->setObjectName("editPassword");
    m_password->setGeometry(120, 120, 181, 22);
    m_password->setEchoMode(QLineEdit::Password);

    auto *buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    buttons->setObjectName("buttonBox");
    buttons->setGeometry(40, 160, 341, 32);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Replaces the placeholder title and description set above.
    setWindowTitle(AllStrings::VantorLoom());
    description->setText(prompt);
}

QString CredentialsDialog::userName() const
{
    return m_userName->text();
}

QString CredentialsDialog::password() const
{
    return m_password->text();
}

InternetNetworkAccessManager::InternetNetworkAccessManager(QObject *parent)
    : QNetworkAccessManager(parent), m_factory(new ProxyFactory)
{
    // The manager takes ownership of the factory, so m_factory must not be deleted by this class,
    // and installing another factory would leave it dangling.
    setProxyFactory(m_factory);
    connect(this, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &InternetNetworkAccessManager::onProxyAuthenticationRequired);
}

void InternetNetworkAccessManager::clearProxyCache()
{
    m_factory->clearCache();
}

void InternetNetworkAccessManager::setCredentialsParent(QWidget *parent)
{
    g_credentialsParent = parent;
}

void InternetNetworkAccessManager::onProxyAuthenticationRequired(const QNetworkProxy &proxy,
                                                                 QAuthenticator *authenticator)
{
    const QString prompt = AllStrings::ProxyCredentialPrompt().arg(proxy.hostName());
    const auto ask = [&] {
        // The QPointer turns null when its widget is destroyed; the dialog then opens without a
        // parent.
        CredentialsDialog dialog(prompt, g_credentialsParent.data());
        dialog.setModal(true);
        // On cancel the authenticator is left untouched, so no credentials are filled in.
        if (dialog.exec() == QDialog::Accepted) {
            authenticator->setUser(dialog.userName());
            authenticator->setPassword(dialog.password());
        }
    };
    // The prompt is a widget: a challenge raised on another thread (the
    // update worker's) is answered on the GUI thread while that thread waits.
    QCoreApplication *app = QCoreApplication::instance();
    // A blocking queued call to the caller's own thread would deadlock, hence the direct call. The
    // lambda's references stay valid across threads because the caller waits until it has run.
    if (!app || QThread::currentThread() == app->thread())
        ask();
    else
        QMetaObject::invokeMethod(app, ask, Qt::BlockingQueuedConnection);
}
