/*
 * Turns the store's cookieAdded signals into completion callbacks. storeCookie numbers each cookie
 * and lists it as expected, onCookieAdded strikes it off, and completeWaiters posts a waiter's
 * callback once no expected cookie up to its number is left. The public calls queue their work to
 * this object's thread, so the lists and the counter need no lock, and a whenCookiesSet call made
 * after setCookie on the same thread also runs after it.
 */
#include "WebEngineCookieManager.h"

#include "BrowserEngine.h"

#include <QNetworkCookie>
#include <QStringList>
#include <QTimer>
#include <QWebEngineCookieStore>

namespace {

// The store names an IPv6 host in brackets and a domain cookie with a leading dot.
QString bareHost(QString host)
{
    if (host.startsWith(QLatin1Char('.')))
        host.remove(0, 1);
    // ".Example.org" ends as "example.org" and "[::1]" as "::1", the bracketless form QUrl::host()
    // gives, so both sides of the comparison match.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host.toLower();
}

} // namespace

WebEngineCookieManager::WebEngineCookieManager(QWebEngineCookieStore *store, QObject *parent)
    : QObject(parent), m_store(store)
{
    connect(store, &QWebEngineCookieStore::cookieAdded, this,
            &WebEngineCookieManager::onCookieAdded);
}

void WebEngineCookieManager::setSupportedSchemes(const QStringList &schemes)
{
    // The profile's store serves http, https, ws and wss already.
    qDebug("[%s] %s", "WebEngineCookieManager::setSupportedSchemes",
           qUtf8Printable(schemes.join(QLatin1Char(','))));
}

void WebEngineCookieManager::setCookie(const QUrl &url, const CookieRecord &cookie)
{
    QMetaObject::invokeMethod(
        this, [this, url, cookie] { storeCookie(url, cookie); }, Qt::QueuedConnection);
}

void WebEngineCookieManager::whenCookiesSet(std::function<void()> done)
{
    QMetaObject::invokeMethod(
        this, [this, done] { addWaiter(done); }, Qt::QueuedConnection);
}

void WebEngineCookieManager::storeCookie(const QUrl &url, const CookieRecord &cookie)
{
    // The pointer clears itself when the store is destroyed; nothing is listed then, so no waiter
    // is held up.
    if (!m_store)
        return;
    QNetworkCookie qtCookie(cookie.name.toUtf8(), cookie.value.toUtf8());
    if (!cookie.domain.isEmpty())
        qtCookie.setDomain(cookie.domain);
    if (!cookie.path.isEmpty())
        qtCookie.setPath(cookie.path);
    qtCookie.setSecure(cookie.secure);
    qtCookie.setHttpOnly(cookie.httpOnly);
    if (cookie.hasExpires)
        qtCookie.setExpirationDate(cookie.expires);
    // Listed before the store is called, so that its report finds the entry.
    m_expected.append({++m_serial, cookie.name, cookie.value, bareHost(url.host())});
    m_store->setCookie(qtCookie, url);
}

void WebEngineCookieManager::addWaiter(std::function<void()> done)
{
    const quint64 upTo = m_serial;
    m_waiters.append({upTo, std::move(done)});
    completeWaiters();
    // With nothing pending the callback has already been posted and no timer is needed.
    if (!m_waiters.isEmpty())
        QTimer::singleShot(kConfirmMs, this, [this, upTo] { giveUp(upTo); });
}

void WebEngineCookieManager::onCookieAdded(const QNetworkCookie &cookie)
{
    const QString name = QString::fromUtf8(cookie.name());
    const QString value = QString::fromUtf8(cookie.value());
    const QString host = bareHost(cookie.domain());
    for (int i = 0; i < m_expected.size(); ++i) {
        const Expected &expected = m_expected.at(i);
        if (expected.name == name && expected.value == value && expected.host == host) {
            // One report strikes off one entry, the oldest match: a cookie set twice needs two
            // reports.
            m_expected.removeAt(i);
            completeWaiters();
            return;
        }
    }
}

void WebEngineCookieManager::giveUp(quint64 upTo)
{
    QStringList names;
    // Backwards, so that takeAt does not shift entries still to be visited; prepend restores the
    // order for the warning. If the waiter has completed, nothing matches and no warning appears.
    for (int i = m_expected.size() - 1; i >= 0; --i) {
        if (m_expected.at(i).serial <= upTo)
            names.prepend(m_expected.takeAt(i).name);
    }
    if (!names.isEmpty())
        qWarning("[%s] the engine's store did not confirm %d cookie(s) within %d ms: %s",
                 "WebEngineCookieManager::giveUp", int(names.size()), kConfirmMs,
                 qUtf8Printable(names.join(QLatin1String(", "))));
    completeWaiters();
}

void WebEngineCookieManager::completeWaiters()
{
    while (!m_waiters.isEmpty()) {
        const quint64 upTo = m_waiters.first().upTo;
        for (const Expected &expected : qAsConst(m_expected)) {
            // With serials 1 and 3 pending, a waiter up to 2 stays until 1 goes; 3 does not hold
            // it.
            if (expected.serial <= upTo)
                return; // waiters complete in order
        }
        BrowserEngine::postTask(EngineThread::IO, m_waiters.takeFirst().done);
    }
}
